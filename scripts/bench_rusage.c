/* Preloaded into one benchmarked process: at its exit, appends the process's
 * own resource use (children excluded) to the file named by
 * BENCH_RUSAGE_FILE, as "user_seconds system_seconds max_rss_kib\n".
 * The variables are removed from the environment at start, so the programs
 * the process runs are neither measured nor counted. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

static char out_path[4096];

__attribute__((constructor)) static void bench_start(void) {
    const char* p = getenv("BENCH_RUSAGE_FILE");
    if (p && strlen(p) < sizeof out_path) strcpy(out_path, p);
    unsetenv("BENCH_RUSAGE_FILE");
    unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) static void bench_stop(void) {
    struct rusage self;
    if (!out_path[0] || getrusage(RUSAGE_SELF, &self) != 0) return;
    FILE* f = fopen(out_path, "a");
    if (!f) return;
    fprintf(f, "%ld.%06ld %ld.%06ld %ld\n", (long)self.ru_utime.tv_sec, (long)self.ru_utime.tv_usec,
            (long)self.ru_stime.tv_sec, (long)self.ru_stime.tv_usec, self.ru_maxrss);
    fclose(f);
}
