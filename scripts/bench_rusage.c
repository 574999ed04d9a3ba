/* Preloaded into one benchmarked process: at its exit, appends the process's
 * own resource use (children excluded) to the file named by
 * BENCH_RUSAGE_FILE, as "user_seconds system_seconds max_rss_kib\n".
 * With BENCH_STARTS_FILE set, it also notes the process's own CPU time
 * (CLOCK_PROCESS_CPUTIME_ID) each time it starts a child through clone(),
 * just before the start, and writes them there at exit, one line:
 * "starts seconds_at_start_0 seconds_at_start_1 ...". Their differences are
 * the CPU a stretch of the run cost, measured within one run.
 * The variables are removed from the environment at start, so the programs
 * the process runs are neither measured nor counted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static char out_path[4096];
static char starts_path[4096];
#define MAX_STARTS 4096
static struct timespec starts[MAX_STARTS];
static int start_count;

typedef int (*clone_fn)(int (*)(void*), void*, int, void*, ...);

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    static clone_fn real;
    if (!real) real = (clone_fn)dlsym(RTLD_NEXT, "clone");
    if (starts_path[0] && start_count < MAX_STARTS) clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &starts[start_count++]);
    va_list ap;
    va_start(ap, arg);
    void* ptid = NULL;
    void* tls = NULL;
    void* ctid = NULL;
    if (flags & (CLONE_PARENT_SETTID | CLONE_SETTLS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | CLONE_PIDFD)) {
        ptid = va_arg(ap, void*);
        tls = va_arg(ap, void*);
        ctid = va_arg(ap, void*);
    }
    va_end(ap);
    return real(fn, stack, flags, arg, ptid, tls, ctid);
}

__attribute__((constructor)) static void bench_start(void) {
    const char* p = getenv("BENCH_RUSAGE_FILE");
    if (p && strlen(p) < sizeof out_path) strcpy(out_path, p);
    p = getenv("BENCH_STARTS_FILE");
    if (p && strlen(p) < sizeof starts_path) strcpy(starts_path, p);
    unsetenv("BENCH_RUSAGE_FILE");
    unsetenv("BENCH_STARTS_FILE");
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

__attribute__((destructor)) static void bench_starts(void) {
    if (!starts_path[0]) return;
    FILE* f = fopen(starts_path, "a");
    if (!f) return;
    fprintf(f, "%d", start_count);
    for (int i = 0; i < start_count; ++i) fprintf(f, " %ld.%09ld", (long)starts[i].tv_sec, starts[i].tv_nsec);
    fprintf(f, "\n");
    fclose(f);
}
