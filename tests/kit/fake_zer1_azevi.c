/*
 * Stand-in for the EPROM tool zer1_azevi, for the simulated host. It is a
 * compiled program so that it sees the argv[0] it was given. It keeps all its
 * state in files below its working directory (it inherits qelvex's):
 *
 *   ./nic_fw/fake_version_output  printed verbatim by `-V -o`
 *   ./nic_fw/fake_flash_statuses  exit status of flashing run k on line k+1
 *                                 (missing line: 0)
 *   ./nic_fw/fake_flash_crash     run indexes, one a line, that die by SIGKILL
 *   ./nic_fw/fake_flash_signal    "<run> <signal> group|parent": flashing run
 *                                 <run> sends <signal> to its process group
 *                                 (as a terminal does) or to its parent, waits
 *                                 a moment and then finishes its write
 *   ./nic_fw/fake_flash_delay     "<run> <ms>": flashing run <run> takes <ms>
 *                                 milliseconds before it finishes its write
 *   ./nic_fw/fake_flash_action    "<run> remove|replace|touch|swap <path>" or
 *                                 "<run> unexec": during flashing run <run>,
 *                                 remove the file at <path> (relative to the
 *                                 working directory), put a new file in its
 *                                 place, set its times to now, put the
 *                                 directory <path>.swap in the place of the
 *                                 directory <path> (which becomes
 *                                 <path>.parked), or take the run bit off
 *                                 the tool itself
 *   ./nic_fw/fake_version_hang    when present, `-V -o` sleeps until killed;
 *                                 when it reads "interrupt", it first sends
 *                                 SIGINT to its parent
 *   ./nic_fw/fake_flash_linger    "<run> <ms>": flashing run <run> hands its
 *                                 write to a child that finishes it <ms>
 *                                 milliseconds after the tool has exited,
 *                                 appending "<run> <image bytes>" to
 *                                 ./nic_fw/fake_lingered
 *                                 (./nic_fw/fake_lingering exists meanwhile)
 *   ./nic_fw/fake_images          every flashing run appends one line: the
 *                                 bytes it read of its image (at most 4096,
 *                                 escaped as the calls are), after
 *                                 "[overlap] " when a lingering write of an
 *                                 earlier run still went on as it started
 *   ./nic_fw/fake_read_whole      when present, every flashing run reads its
 *                                 whole image, as the real tool does before it
 *                                 writes, and appends "<run> <bytes> <seconds>"
 *                                 (the wall time of that read) to
 *                                 ./nic_fw/fake_read_times
 *   ./nic_fw/fake_parent_read     every flashing run appends one line: the
 *                                 bytes its parent has read so far (rchar
 *                                 of /proc/PPID/io)
 *   ./nic_fw/fake_parent          every flashing run writes its parent's
 *                                 process id there
 *   ./nic_fw/fake_tool_log        when present, every call appends its
 *                                 arguments to zer1_azevi.log in its own
 *                                 working directory, as the vendor's tool
 *                                 logs; a number N in it also writes N
 *                                 bytes to dump/big.bin there
 *   ./nic_fw/fake_calls           every call, appended: one line per call,
 *                                 arguments (argv[0] included) separated by
 *                                 0x1F; inside an argument '\' is written
 *                                 "\\" and any byte below 0x20 or 0x7F
 *                                 "\xHH", so any bytes survive.
 *
 * With FAKE_ZER1_AZEVI_STATE set, these files are read and written in that
 * directory instead of ./nic_fw/, so that a host's tool state outlives a new
 * nic_fw/ put in place of the old one. The paths of the scripted actions
 * (and the tool "unexec" changes) are taken relative to the working
 * directory of the process that started the tool, as another process of the
 * host sees the bundle (a tool may run in a view of its own), or relative to
 * FAKE_ZER1_AZEVI_WORKDIR when that is set.
 *
 * `-V -o` (exactly two words after the program name) is a version query.
 * Every other call is a flashing run; its index is the number of flashing runs
 * recorded before it. A flashing run must read exactly
 *   zer1_azevi -y -S -d <device> -w -o|-b <image>
 * else it complains and exits 64; a missing device or image exits 66.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define CALLS_FILE state_file("fake_calls")
#define VERSION_FILE state_file("fake_version_output")
#define STATUS_FILE state_file("fake_flash_statuses")
#define CRASH_FILE state_file("fake_flash_crash")
#define SIGNAL_FILE state_file("fake_flash_signal")
#define HANG_FILE state_file("fake_version_hang")
#define DELAY_FILE state_file("fake_flash_delay")
#define ACTION_FILE state_file("fake_flash_action")
#define LINGER_FILE state_file("fake_flash_linger")
#define IMAGES_FILE state_file("fake_images")
#define LINGERED_FILE state_file("fake_lingered")
#define LINGERING_FILE state_file("fake_lingering")
#define READ_WHOLE_FILE state_file("fake_read_whole")
#define READ_TIMES_FILE state_file("fake_read_times")
#define PARENT_READ_FILE state_file("fake_parent_read")
#define PARENT_FILE state_file("fake_parent")
#define TOOL_LOG_FILE state_file("fake_tool_log")
#define TOOL_FILE work_path("nic_fw/zer1_azevi")

/* The path of one state file, in a buffer that lives until the next call. */
static const char* state_file(const char* name) {
    static char path[4096];
    const char* dir = getenv("FAKE_ZER1_AZEVI_STATE");
    if (dir == NULL || *dir == '\0') dir = "./nic_fw";
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return path;
}

/* `path` relative to the directory the actions work in. */
static const char* work_path(const char* path) {
    static char full[8192];
    const char* dir = getenv("FAKE_ZER1_AZEVI_WORKDIR");
    if (path[0] == '/') return path;
    if (dir != NULL && *dir != '\0')
        snprintf(full, sizeof full, "%s/%s", dir, path);
    else
        snprintf(full, sizeof full, "/proc/%d/cwd/%s", (int)getppid(), path);
    return full;
}

enum { EXIT_USAGE = 64, EXIT_NOINPUT = 66, EXIT_SOFTWARE = 70 };

static int is_version_query(int argc, char** argv) {
    return argc == 3 && strcmp(argv[1], "-V") == 0 && strcmp(argv[2], "-o") == 0;
}

/* Counts the recorded flashing runs: lines of the call file other than
 * "<anything>\x1f-V\x1f-o". */
static int count_flash_runs(void) {
    FILE* f = fopen(CALLS_FILE, "r");
    if (!f) return 0;
    int runs = 0;
    char* line = NULL;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) > 0) {
        if (line[len - 1] == '\n') line[--len] = '\0';
        const char* first_sep = memchr(line, 0x1f, (size_t)len);
        int version = first_sep && strcmp(first_sep, "\x1f-V\x1f-o") == 0;
        if (!version) runs++;
    }
    free(line);
    fclose(f);
    return runs;
}

/* Appends `n` bytes to `file`, or ends the tool. */
static void append_record(const char* file, const char* rec, size_t n) {
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, rec, n) != (ssize_t)n) {
        fprintf(stderr, "zer1_azevi (fake): cannot record in %s: %s\n", file, strerror(errno));
        exit(EXIT_SOFTWARE);
    }
    close(fd);
}

/* `len` bytes of `data` escaped as a call's arguments are, into `out`
 * (room for 4 * len + 1 bytes); returns the length written. */
static size_t escape_bytes(const unsigned char* data, size_t len, char* out) {
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = data[i];
        if (c == '\\') {
            out[n++] = '\\';
            out[n++] = '\\';
        } else if (c < 0x20 || c == 0x7f) {
            n += (size_t)sprintf(out + n, "\\x%02X", c);
        } else {
            out[n++] = (char)c;
        }
    }
    out[n] = '\0';
    return n;
}

/* The first bytes of the image, escaped, as one record line. */
static void read_image(const char* image, char* line, size_t cap) {
    unsigned char buf[4096];
    size_t got = 0;
    int fd = open(image, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n;
        while (got < sizeof buf && (n = read(fd, buf + got, sizeof buf - got)) > 0) got += (size_t)n;
        close(fd);
    }
    if (cap < 4 * sizeof buf + 2) exit(EXIT_SOFTWARE);
    size_t n = escape_bytes(buf, got, line);
    line[n++] = '\n';
    line[n] = '\0';
}

/* Reads all of the image, as the real tool does, and records how long that
 * took: "<run> <bytes> <seconds>". */
static void read_whole_image(int run, const char* image) {
    static char buf[1 << 20];
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    long long total = 0;
    int fd = open(image, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) total += n;
        close(fd);
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    char rec[96];
    const int n = snprintf(rec, sizeof rec, "%d %lld %.6f\n", run, total,
                           (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9);
    append_record(READ_TIMES_FILE, rec, (size_t)n);
}

static void record_call(int argc, char** argv) {
    size_t cap = 2;
    for (int i = 0; i < argc; i++) cap += strlen(argv[i]) * 4 + 1;
    char* rec = malloc(cap);
    if (!rec) exit(EXIT_SOFTWARE);
    size_t n = 0;
    for (int i = 0; i < argc; i++) {
        if (i > 0) rec[n++] = 0x1f;
        for (const unsigned char* p = (const unsigned char*)argv[i]; *p; p++) {
            if (*p == '\\') {
                rec[n++] = '\\';
                rec[n++] = '\\';
            } else if (*p < 0x20 || *p == 0x7f) {
                n += (size_t)snprintf(rec + n, cap - n, "\\x%02X", *p);
            } else {
                rec[n++] = (char)*p;
            }
        }
    }
    rec[n++] = '\n';
    int fd = open(CALLS_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, rec, n) != (ssize_t)n) {
        fprintf(stderr, "zer1_azevi (fake): cannot record call in %s: %s\n", CALLS_FILE, strerror(errno));
        exit(EXIT_SOFTWARE);
    }
    close(fd);
    free(rec);
}

/* Scripted exit status of flashing run `index` (from 0); 0 when unscripted. */
static int scripted_status(int index) {
    FILE* f = fopen(STATUS_FILE, "r");
    if (!f) return 0;
    int value, status = 0;
    for (int i = 0; fscanf(f, "%d", &value) == 1; i++) {
        if (i == index) {
            status = value;
            break;
        }
    }
    fclose(f);
    return status;
}

static int crash_scripted(int index) {
    FILE* f = fopen(CRASH_FILE, "r");
    if (!f) return 0;
    int value, hit = 0;
    while (!hit && fscanf(f, "%d", &value) == 1) hit = value == index;
    fclose(f);
    return hit;
}

/* Sends the scripted signal of flashing run `index`, if any, then gives it
 * time to arrive before the write goes on. */
static void send_scripted_signal(int index) {
    FILE* f = fopen(SIGNAL_FILE, "r");
    if (!f) return;
    int run, sig;
    char target[16];
    while (fscanf(f, "%d %d %15s", &run, &sig, target) == 3) {
        if (run != index) continue;
        kill(strcmp(target, "parent") == 0 ? getppid() : 0, sig);
        struct timespec pause = {0, 300 * 1000 * 1000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        break;
    }
    fclose(f);
}

/* Sleeps the scripted time of flashing run `index`, if any. */
static void scripted_delay(int index) {
    FILE* f = fopen(DELAY_FILE, "r");
    if (!f) return;
    int run, ms;
    while (fscanf(f, "%d %d", &run, &ms) == 2) {
        if (run != index) continue;
        struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        break;
    }
    fclose(f);
}

/* The scripted lingering time of flashing run `index`, 0 when none. */
static int linger_ms(int index) {
    FILE* f = fopen(LINGER_FILE, "r");
    if (!f) return 0;
    int run, ms, found = 0;
    while (fscanf(f, "%d %d", &run, &ms) == 2) {
        if (run == index) {
            found = ms;
            break;
        }
    }
    fclose(f);
    return found;
}

/* Appends what the parent has read so far, from /proc/PPID/io. */
static void record_parent_read(void) {
    char path[64], text[4096];
    snprintf(path, sizeof path, "/proc/%d/io", (int)getppid());
    FILE* f = fopen(path, "r");
    if (!f) return;
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* rchar = strstr(text, "rchar: ");
    if (!rchar) return;
    char line[64];
    const int len = snprintf(line, sizeof line, "%lld\n", atoll(rchar + 7));
    append_record(PARENT_READ_FILE, line, (size_t)len);
    FILE* p = fopen(PARENT_FILE, "w");
    if (p) {
        fprintf(p, "%d\n", (int)getppid());
        fclose(p);
    }
}

/* Does the scripted action of flashing run `index`, if any. */
static void scripted_action(int index) {
    FILE* f = fopen(ACTION_FILE, "r");
    if (!f) return;
    int run;
    char what[16], path[4096];
    while (fscanf(f, "%d %15s", &run, what) == 2) {
        path[0] = '\0';
        if (strcmp(what, "unexec") != 0 && fscanf(f, "%4095s", path) != 1) break;
        const char* target = work_path(path);
        if (run != index) continue;
        if (strcmp(what, "unexec") == 0) {
            chmod(TOOL_FILE, 0644);
        } else if (strcmp(what, "remove") == 0) {
            unlink(target);
        } else if (strcmp(what, "touch") == 0) {
            utimensat(AT_FDCWD, target, NULL, 0);
        } else if (strcmp(what, "swap") == 0) {
            static char parked[8300], swap[8300];
            snprintf(parked, sizeof parked, "%s.parked", target);
            snprintf(swap, sizeof swap, "%s.swap", target);
            rename(target, parked);
            rename(swap, target);
        } else if (strcmp(what, "replace") == 0) {
            unlink(target);
            FILE* n = fopen(target, "w");
            if (n) {
                fputs("another image\n", n);
                fclose(n);
            }
        }
        break;
    }
    fclose(f);
}

static int print_version_output(void) {
    FILE* f = fopen(VERSION_FILE, "rb");
    if (!f) return 0;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, got, stdout);
    fclose(f);
    return 0;
}

/* Logs the call in the working directory, when asked to. */
static void tool_log(int argc, char** argv) {
    FILE* f = fopen(TOOL_LOG_FILE, "r");
    if (!f) return;
    long long dump = 0;
    if (fscanf(f, "%lld", &dump) != 1) dump = 0;
    fclose(f);
    FILE* log = fopen("zer1_azevi.log", "a");
    if (!log) return;
    for (int i = 0; i < argc; ++i) fprintf(log, "%s%s", i ? " " : "", argv[i]);
    fputc('\n', log);
    fclose(log);
    if (dump > 0 && mkdir("dump", 0755) == 0) {
        FILE* big = fopen("dump/big.bin", "w");
        if (!big) return;
        for (long long i = 0; i < dump; ++i) fputc('x', big);
        fclose(big);
    }
}

int main(int argc, char** argv) {
    if (argc < 1) return EXIT_USAGE;
    tool_log(argc, argv);
    if (is_version_query(argc, argv)) {
        record_call(argc, argv);
        FILE* hang = fopen(HANG_FILE, "r");
        if (hang) {
            char how[16] = "";
            if (fscanf(hang, "%15s", how) == 1 && strcmp(how, "interrupt") == 0) kill(getppid(), SIGINT);
            fclose(hang);
            for (;;) pause();
        }
        return print_version_output();
    }

    int run = count_flash_runs();
    record_call(argc, argv);

    if (argc != 8 || strcmp(argv[0], "zer1_azevi") != 0 || strcmp(argv[1], "-y") != 0 ||
        strcmp(argv[2], "-S") != 0 || strcmp(argv[3], "-d") != 0 || strcmp(argv[5], "-w") != 0 ||
        (strcmp(argv[6], "-o") != 0 && strcmp(argv[6], "-b") != 0)) {
        fprintf(stderr, "zer1_azevi: usage: zer1_azevi -y -S -d <device> -w -o|-b <image>\n");
        return EXIT_USAGE;
    }
    const char* device = argv[4];
    const char* image = argv[7];
    struct stat st;
    if (stat(device, &st) != 0) {
        fprintf(stderr, "zer1_azevi: cannot open device %s: %s\n", device, strerror(errno));
        return EXIT_NOINPUT;
    }
    if (stat(image, &st) != 0) {
        fprintf(stderr, "zer1_azevi: cannot open image %s: %s\n", image, strerror(errno));
        return EXIT_NOINPUT;
    }
    static char image_line[4 * 4096 + 2];
    read_image(image, image_line, sizeof image_line);
    if (access(LINGERING_FILE, F_OK) == 0) append_record(IMAGES_FILE, "[overlap] ", 10);
    append_record(IMAGES_FILE, image_line, strlen(image_line));
    if (access(READ_WHOLE_FILE, F_OK) == 0) read_whole_image(run, image);
    record_parent_read();
    const int linger = linger_ms(run);
    if (linger > 0) {
        /* The write goes on in a child that outlives the tool. */
        printf("zer1_azevi: writing %s to %s in the background\n", image, device);
        fflush(stdout);
        append_record(LINGERING_FILE, "", 0);
        const pid_t child = fork();
        if (child < 0) return EXIT_SOFTWARE;
        if (child > 0) return scripted_status(run) & 0xff;
        struct timespec pause = {linger / 1000, (long)(linger % 1000) * 1000000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        char done[4 * 4096 + 32];
        const int head = snprintf(done, sizeof done, "%d ", run);
        memcpy(done + head, image_line, strlen(image_line) + 1);
        append_record(LINGERED_FILE, done, strlen(done));
        unlink(LINGERING_FILE);
        _exit(0);
    }
    if (crash_scripted(run)) {
        fflush(NULL);
        kill(getpid(), SIGKILL);
        _exit(EXIT_SOFTWARE);
    }
    scripted_action(run);
    send_scripted_signal(run);
    scripted_delay(run);
    printf("zer1_azevi: wrote %s to %s\n", image, device);
    fflush(stdout);
    return scripted_status(run) & 0xff;
}
