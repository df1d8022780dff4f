// Preloaded into a process under test. Its resident size also counts the pages its allocator keeps
// after a free, which grow with how sessions happened to overlap; what the process still holds is the
// heap in use. Every 100 ms that figure, in bytes, replaces the file named by QLM_HEAP_PROBE.
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Present when the process runs under AddressSanitizer, whose allocator glibc's figures do not see.
extern size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

static size_t in_use(void) {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

static void* report(void* arg) {
    const char* path = arg;
    char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp) return NULL;
    for (;;) {
        FILE* f = fopen(tmp, "w");
        if (f) {
            const int ok = fprintf(f, "%zu\n", in_use()) > 0;
            if (fclose(f) == 0 && ok) rename(tmp, path);
        }
        const struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

__attribute__((constructor)) static void start(void) {
    const char* path = getenv("QLM_HEAP_PROBE");
    if (!path || !*path) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    pthread_create(&thread, &attr, report, strdup(path));
    pthread_attr_destroy(&attr);
}
