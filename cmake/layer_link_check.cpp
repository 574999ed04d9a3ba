// The program of a library's link check (cmake/layers.cmake): it takes the
// whole library and the libraries its line of cmake/layers.txt uses, and
// links only when every call of the library lands in them.
int main() { return 0; }
