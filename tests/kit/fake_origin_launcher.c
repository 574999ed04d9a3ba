/*
 * The fake EPROM tool as a program that loads its code from a library found
 * beside it through $ORIGIN (lib/libfake_zer1_azevi_lib.so), as vendor tools
 * often are.
 */
int fake_zer1_azevi_main(int argc, char** argv);

int main(int argc, char** argv) { return fake_zer1_azevi_main(argc, argv); }
