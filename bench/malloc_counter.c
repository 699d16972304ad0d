/* malloc_counter: an LD_PRELOAD library that counts the heap calls of the
 * process it is loaded into.
 *
 *   LD_PRELOAD=/path/malloc_counter.so MALLOC_COUNTER_OUT=counts.jsonl PROGRAM ...
 *
 * Counted, with atomic counters: malloc, calloc, realloc and reallocarray,
 * posix_memalign, aligned_alloc, memalign, valloc, pvalloc, free, and the C++
 * operators new and delete in all their forms (they are interposed here too,
 * so that an allocation is charged to the code that called new rather than
 * to libstdc++).
 *
 * Every allocation is also counted by its call site (the return address),
 * in a fixed table, so that a report can say which library allocates.
 *
 * Output: JSON lines appended to the file named by MALLOC_COUNTER_OUT (or to
 * standard error when it is unset), each written with one write():
 *
 *   {"ev":"snapshot","reason":"start|signal|periodic|exit","seq":N,"t":NS,
 *    "malloc":..,"calloc":..,"realloc":..,"aligned":..,"new":..,
 *    "free":..,"delete":..,"allocs":..,"bytes":..}
 *   {"ev":"site","object":PATH,"offset":N,"symbol":NAME,"count":N,"marks":[..]}
 *
 * "t" is CLOCK_MONOTONIC in nanoseconds. "allocs" is the sum of every call
 * that can hand out a new block (malloc, calloc, realloc, reallocarray, the
 * aligned family, new). A snapshot is written at load ("start"), on every
 * SIGUSR2 ("signal"), every MALLOC_COUNTER_PERIOD_MS milliseconds when that
 * is set ("periodic"), and at exit ("exit"), followed at exit by the site
 * lines. Each SIGUSR2 also marks the site table: "marks" holds every site's
 * count at each of the first eight signals, so the allocations of any
 * stretch between two signals can be told apart by site.
 *
 * Bootstrap: the real functions are found with dlsym(RTLD_NEXT), and dlsym
 * itself may call calloc or malloc before they are known; such calls are
 * served from a small static arena whose blocks are never given back.
 *
 * Why not heaptrack (Debian's heaptrack 1.4.0), which reports the same
 * counts: it cannot follow a program under camsim for the whole run. Tried
 * on 2026-12-30 with tavrik at 1080p under camsim:
 *   - preloaded (its libheaptrack_preload.so beside umockdev's, in either
 *     order, DUMP_HEAPTRACK_OUTPUT on a fifo read by heaptrack_interpret, as
 *     the heaptrack script does; the script itself cannot be used, since it
 *     prints its messages on the standard output the records go to): the
 *     program hangs at start-up in a futex wait right after getpid, before
 *     its first line, the two preloads' initialisations waiting on each
 *     other; 0 records, no output from heaptrack;
 *   - attached (heaptrack -p PID, injected through gdb, 3 s after the
 *     start): it counts 6132 allocations in 10.70 s, 572 a second or 19.1 a
 *     frame at 30 fps, the figure this counter gives (19.06); but it sees
 *     nothing allocated before the injection (peak heap 3.87 KiB, without
 *     the frame buffer), and the injection stopped tavrik for 223 ms (the
 *     longest gap between two records), seven times the 32 ms of queued
 *     transfers, so the camera's data in that stretch is lost and the run
 *     is not the run the other figures come from.
 * So this counter stays: it is loaded from the start, marks the steady
 * stretch on SIGUSR2 and does not stop the program.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* ---- the real allocator ------------------------------------------------ */

typedef void* (*malloc_fn)(size_t);
typedef void* (*calloc_fn)(size_t, size_t);
typedef void* (*realloc_fn)(void*, size_t);
typedef void* (*reallocarray_fn)(void*, size_t, size_t);
typedef void (*free_fn)(void*);
typedef int (*posix_memalign_fn)(void**, size_t, size_t);
typedef void* (*aligned_alloc_fn)(size_t, size_t);
typedef void* (*valloc_fn)(size_t);
typedef void* (*new_fn)(size_t);
typedef void* (*new_aligned_fn)(size_t, size_t);

static malloc_fn real_malloc;
static calloc_fn real_calloc;
static realloc_fn real_realloc;
static reallocarray_fn real_reallocarray;
static free_fn real_free;
static posix_memalign_fn real_posix_memalign;
static aligned_alloc_fn real_aligned_alloc;
static aligned_alloc_fn real_memalign;
static valloc_fn real_valloc;
static valloc_fn real_pvalloc;
static new_fn next_new; /* throws std::bad_alloc when memory runs out */
static new_aligned_fn next_new_aligned;

static atomic_int resolve_state; /* 0: not yet, 1: dlsym running, 2: done */

/* Blocks handed out while dlsym runs. Each starts with its size, so that a
 * later realloc can copy it out. */
static _Alignas(16) unsigned char arena[64 * 1024];
static atomic_size_t arena_used;

static int in_arena(const void* p) {
    return (const unsigned char*)p >= arena && (const unsigned char*)p < arena + sizeof(arena);
}

static void* arena_alloc(size_t size) {
    const size_t need = ((size + 15) & ~(size_t)15) + 16;
    const size_t at = atomic_fetch_add(&arena_used, need);
    if (at + need > sizeof(arena)) return NULL;
    memcpy(arena + at, &size, sizeof(size));
    return arena + at + 16;
}

static size_t arena_size(const void* p) {
    size_t size;
    memcpy(&size, (const unsigned char*)p - 16, sizeof(size));
    return size;
}

static void resolve(void) {
    int expected = 0;
    if (!atomic_compare_exchange_strong(&resolve_state, &expected, 1)) return;
    real_malloc = (malloc_fn)dlsym(RTLD_NEXT, "malloc");
    real_calloc = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
    real_realloc = (realloc_fn)dlsym(RTLD_NEXT, "realloc");
    real_reallocarray = (reallocarray_fn)dlsym(RTLD_NEXT, "reallocarray");
    real_free = (free_fn)dlsym(RTLD_NEXT, "free");
    real_posix_memalign = (posix_memalign_fn)dlsym(RTLD_NEXT, "posix_memalign");
    real_aligned_alloc = (aligned_alloc_fn)dlsym(RTLD_NEXT, "aligned_alloc");
    real_memalign = (aligned_alloc_fn)dlsym(RTLD_NEXT, "memalign");
    real_valloc = (valloc_fn)dlsym(RTLD_NEXT, "valloc");
    real_pvalloc = (valloc_fn)dlsym(RTLD_NEXT, "pvalloc");
    next_new = (new_fn)dlsym(RTLD_NEXT, "_Znwm");
    next_new_aligned = (new_aligned_fn)dlsym(RTLD_NEXT, "_ZnwmSt11align_val_t");
    atomic_store(&resolve_state, 2);
}

/* True once the real functions can be called; false while dlsym itself is
 * allocating (the caller then uses the arena). */
static int ready(void) {
    const int s = atomic_load_explicit(&resolve_state, memory_order_acquire);
    if (s == 2) return 1;
    if (s == 0) resolve();
    return atomic_load_explicit(&resolve_state, memory_order_acquire) == 2;
}

/* ---- counters ------------------------------------------------------------ */

enum { C_MALLOC, C_CALLOC, C_REALLOC, C_ALIGNED, C_NEW, C_FREE, C_DELETE, C_BYTES, C_COUNT };
static const char* const counter_names[C_COUNT] = {"malloc", "calloc", "realloc", "aligned",
                                                   "new",    "free",   "delete",  "bytes"};
static atomic_ulong counters[C_COUNT];

#define SITE_SLOTS 4096
#define MAX_MARKS 8
struct site {
    atomic_uintptr_t addr;
    atomic_ulong count;
    unsigned long marks[MAX_MARKS];
};
static struct site sites[SITE_SLOTS];
static atomic_ulong sites_lost; /* allocations whose site found the table full */
static atomic_int marks_taken;

static void count_site(uintptr_t addr) {
    size_t i = (size_t)((addr * 0x9E3779B97F4A7C15ull) >> 52) % SITE_SLOTS;
    for (size_t probe = 0; probe < SITE_SLOTS; ++probe, i = (i + 1) % SITE_SLOTS) {
        uintptr_t cur = atomic_load_explicit(&sites[i].addr, memory_order_relaxed);
        if (cur == 0) {
            if (atomic_compare_exchange_strong(&sites[i].addr, &cur, addr)) cur = addr;
        }
        if (cur == addr) {
            atomic_fetch_add_explicit(&sites[i].count, 1, memory_order_relaxed);
            return;
        }
    }
    atomic_fetch_add_explicit(&sites_lost, 1, memory_order_relaxed);
}

static inline void count_alloc(int kind, size_t bytes, void* caller) {
    atomic_fetch_add_explicit(&counters[kind], 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&counters[C_BYTES], bytes, memory_order_relaxed);
    count_site((uintptr_t)caller);
}

/* ---- output: formatting without the heap or stdio -------------------------- */

static int out_fd = -1;

struct line {
    char buf[1024];
    size_t len;
};

static void put_str(struct line* l, const char* s) {
    while (*s && l->len + 1 < sizeof(l->buf)) l->buf[l->len++] = *s++;
}

/* A JSON string body: quotes, backslashes and control bytes left out. */
static void put_json_text(struct line* l, const char* s) {
    for (; *s && l->len + 1 < sizeof(l->buf); ++s) {
        if (*s == '"' || *s == '\\' || (unsigned char)*s < 0x20) continue;
        l->buf[l->len++] = *s;
    }
}

static void put_u64(struct line* l, unsigned long long v) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0 && l->len + 1 < sizeof(l->buf)) l->buf[l->len++] = tmp[--n];
}

static void emit(struct line* l) {
    if (l->len + 1 >= sizeof(l->buf)) l->len = sizeof(l->buf) - 2;
    l->buf[l->len++] = '\n';
    const int fd = out_fd >= 0 ? out_fd : STDERR_FILENO;
    size_t done = 0;
    while (done < l->len) {
        const ssize_t n = write(fd, l->buf + done, l->len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += (size_t)n;
    }
}

static unsigned long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

static atomic_ulong snapshot_seq;

/* Async-signal-safe: atomics, a stack buffer and write(). */
static void write_snapshot(const char* reason) {
    const int saved_errno = errno;
    struct line l = {.len = 0};
    unsigned long v[C_COUNT];
    for (int i = 0; i < C_COUNT; ++i) v[i] = atomic_load(&counters[i]);
    put_str(&l, "{\"ev\":\"snapshot\",\"reason\":\"");
    put_str(&l, reason);
    put_str(&l, "\",\"pid\":");
    put_u64(&l, (unsigned long long)getpid());
    put_str(&l, ",\"seq\":");
    put_u64(&l, atomic_fetch_add(&snapshot_seq, 1));
    put_str(&l, ",\"t\":");
    put_u64(&l, now_ns());
    for (int i = 0; i < C_COUNT; ++i) {
        put_str(&l, ",\"");
        put_str(&l, counter_names[i]);
        put_str(&l, "\":");
        put_u64(&l, v[i]);
    }
    put_str(&l, ",\"allocs\":");
    put_u64(&l, v[C_MALLOC] + v[C_CALLOC] + v[C_REALLOC] + v[C_ALIGNED] + v[C_NEW]);
    put_str(&l, ",\"sites_lost\":");
    put_u64(&l, atomic_load(&sites_lost));
    put_str(&l, "}");
    emit(&l);
    errno = saved_errno;
}

static void on_sigusr2(int sig) {
    (void)sig;
    const int mark = atomic_fetch_add(&marks_taken, 1);
    if (mark < MAX_MARKS) {
        for (size_t i = 0; i < SITE_SLOTS; ++i) sites[i].marks[mark] = atomic_load(&sites[i].count);
    }
    write_snapshot("signal");
}

static long period_ms;

static void* periodic_fn(void* arg) {
    (void)arg;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, NULL); /* the program's signals go to its own threads */
    for (;;) {
        struct timespec ts = {.tv_sec = period_ms / 1000, .tv_nsec = (period_ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        write_snapshot("periodic");
    }
    return NULL;
}

__attribute__((constructor)) static void malloc_counter_init(void) {
    ready();
    const char* path = getenv("MALLOC_COUNTER_OUT");
    if (path != NULL && *path != '\0') out_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigusr2;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, NULL);
    write_snapshot("start");
    const char* period = getenv("MALLOC_COUNTER_PERIOD_MS");
    period_ms = period != NULL ? strtol(period, NULL, 10) : 0;
    if (period_ms > 0) {
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_create(&thread, &attr, periodic_fn, NULL);
        pthread_attr_destroy(&attr);
    }
}

__attribute__((destructor)) static void malloc_counter_fini(void) {
    write_snapshot("exit");
    const int marks = atomic_load(&marks_taken) < MAX_MARKS ? atomic_load(&marks_taken) : MAX_MARKS;
    for (size_t i = 0; i < SITE_SLOTS; ++i) {
        const uintptr_t addr = atomic_load(&sites[i].addr);
        if (addr == 0) continue;
        Dl_info info;
        memset(&info, 0, sizeof(info));
        /* The site table keeps return addresses as atomic integers; dladdr only looks this one up. */
        const int found = dladdr((void*)addr, &info); /* NOLINT(performance-no-int-to-ptr) */
        struct line l = {.len = 0};
        put_str(&l, "{\"ev\":\"site\",\"object\":\"");
        put_json_text(&l, found && info.dli_fname ? info.dli_fname : "?");
        put_str(&l, "\",\"offset\":");
        put_u64(&l, (unsigned long long)(addr - (found ? (uintptr_t)info.dli_fbase : 0)));
        put_str(&l, ",\"symbol\":\"");
        put_json_text(&l, found && info.dli_sname ? info.dli_sname : "");
        put_str(&l, "\",\"count\":");
        put_u64(&l, atomic_load(&sites[i].count));
        put_str(&l, ",\"marks\":[");
        for (int m = 0; m < marks; ++m) {
            if (m > 0) put_str(&l, ",");
            put_u64(&l, sites[i].marks[m]);
        }
        put_str(&l, "]}");
        emit(&l);
    }
}

/* ---- the C allocator ------------------------------------------------------ */

/* These replace libc's own functions, whose declarations name the parameters with glibc's
 * reserved names (__nmemb, __ptr), which a definition outside libc must not use. */
/* NOLINTBEGIN(readability-inconsistent-declaration-parameter-name) */

EXPORT void* malloc(size_t size) {
    if (!ready()) return arena_alloc(size);
    count_alloc(C_MALLOC, size, __builtin_return_address(0));
    return real_malloc(size);
}

EXPORT void* calloc(size_t n, size_t size) {
    if (!ready()) {
        if (size != 0 && n > SIZE_MAX / size) return NULL;
        return arena_alloc(n * size); /* static storage: already zero */
    }
    count_alloc(C_CALLOC, n * size, __builtin_return_address(0));
    return real_calloc(n, size);
}

EXPORT void free(void* p) {
    if (p == NULL || in_arena(p)) return;
    atomic_fetch_add_explicit(&counters[C_FREE], 1, memory_order_relaxed);
    real_free(p);
}

static void* realloc_from_arena(void* p, size_t size) {
    void* q = ready() ? real_malloc(size) : arena_alloc(size);
    if (q != NULL) {
        const size_t old = arena_size(p);
        memcpy(q, p, old < size ? old : size);
    }
    return q;
}

EXPORT void* realloc(void* p, size_t size) {
    if (p != NULL && in_arena(p)) return realloc_from_arena(p, size);
    if (!ready()) return arena_alloc(size);
    count_alloc(C_REALLOC, size, __builtin_return_address(0));
    return real_realloc(p, size);
}

EXPORT void* reallocarray(void* p, size_t n, size_t size) {
    if (size != 0 && n > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    if (p != NULL && in_arena(p)) return realloc_from_arena(p, n * size);
    if (!ready()) return arena_alloc(n * size);
    count_alloc(C_REALLOC, n * size, __builtin_return_address(0));
    return real_reallocarray != NULL ? real_reallocarray(p, n, size) : real_realloc(p, n * size);
}

EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
    if (!ready()) return ENOMEM;
    count_alloc(C_ALIGNED, size, __builtin_return_address(0));
    return real_posix_memalign(out, alignment, size);
}

EXPORT void* aligned_alloc(size_t alignment, size_t size) {
    if (!ready()) return NULL;
    count_alloc(C_ALIGNED, size, __builtin_return_address(0));
    return real_aligned_alloc(alignment, size);
}

EXPORT void* memalign(size_t alignment, size_t size) {
    if (!ready()) return NULL;
    count_alloc(C_ALIGNED, size, __builtin_return_address(0));
    return real_memalign(alignment, size);
}

EXPORT void* valloc(size_t size) {
    if (!ready()) return NULL;
    count_alloc(C_ALIGNED, size, __builtin_return_address(0));
    return real_valloc(size);
}

EXPORT void* pvalloc(size_t size) {
    if (!ready()) return NULL;
    count_alloc(C_ALIGNED, size, __builtin_return_address(0));
    return real_pvalloc(size);
}

/* NOLINTEND(readability-inconsistent-declaration-parameter-name) */

/* ---- C++ operators new and delete (Itanium C++ ABI names) ------------------ */

static void* counted_new(size_t size, void* caller, int nothrow) {
    ready();
    count_alloc(C_NEW, size, caller);
    void* p = real_malloc(size == 0 ? 1 : size);
    if (p == NULL && !nothrow && next_new != NULL) return next_new(size); /* throws or calls the new-handler */
    return p;
}

static void* counted_new_aligned(size_t size, size_t alignment, void* caller, int nothrow) {
    ready();
    count_alloc(C_NEW, size, caller);
    void* p = NULL;
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (real_posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) p = NULL;
    if (p == NULL && !nothrow && next_new_aligned != NULL) return next_new_aligned(size, alignment);
    return p;
}

static void counted_delete(void* p) {
    if (p == NULL || in_arena(p)) return;
    atomic_fetch_add_explicit(&counters[C_DELETE], 1, memory_order_relaxed);
    real_free(p);
}

/* A C file defines the C++ operators by their mangled names, which are reserved identifiers
 * and not lower snake case by nature. */
/* NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming) */
EXPORT void* _Znwm(size_t size) { return counted_new(size, __builtin_return_address(0), 0); }
EXPORT void* _Znam(size_t size) { return counted_new(size, __builtin_return_address(0), 0); }
EXPORT void* _ZnwmRKSt9nothrow_t(size_t size, const void* tag) {
    (void)tag;
    return counted_new(size, __builtin_return_address(0), 1);
}
EXPORT void* _ZnamRKSt9nothrow_t(size_t size, const void* tag) {
    (void)tag;
    return counted_new(size, __builtin_return_address(0), 1);
}
EXPORT void* _ZnwmSt11align_val_t(size_t size, size_t alignment) {
    return counted_new_aligned(size, alignment, __builtin_return_address(0), 0);
}
EXPORT void* _ZnamSt11align_val_t(size_t size, size_t alignment) {
    return counted_new_aligned(size, alignment, __builtin_return_address(0), 0);
}
EXPORT void* _ZnwmSt11align_val_tRKSt9nothrow_t(size_t size, size_t alignment, const void* tag) {
    (void)tag;
    return counted_new_aligned(size, alignment, __builtin_return_address(0), 1);
}
EXPORT void* _ZnamSt11align_val_tRKSt9nothrow_t(size_t size, size_t alignment, const void* tag) {
    (void)tag;
    return counted_new_aligned(size, alignment, __builtin_return_address(0), 1);
}

EXPORT void _ZdlPv(void* p) { counted_delete(p); }
EXPORT void _ZdaPv(void* p) { counted_delete(p); }
EXPORT void _ZdlPvm(void* p, size_t size) {
    (void)size;
    counted_delete(p);
}
EXPORT void _ZdaPvm(void* p, size_t size) {
    (void)size;
    counted_delete(p);
}
EXPORT void _ZdlPvRKSt9nothrow_t(void* p, const void* tag) {
    (void)tag;
    counted_delete(p);
}
EXPORT void _ZdaPvRKSt9nothrow_t(void* p, const void* tag) {
    (void)tag;
    counted_delete(p);
}
EXPORT void _ZdlPvSt11align_val_t(void* p, size_t alignment) {
    (void)alignment;
    counted_delete(p);
}
EXPORT void _ZdaPvSt11align_val_t(void* p, size_t alignment) {
    (void)alignment;
    counted_delete(p);
}
EXPORT void _ZdlPvmSt11align_val_t(void* p, size_t size, size_t alignment) {
    (void)size;
    (void)alignment;
    counted_delete(p);
}
EXPORT void _ZdaPvmSt11align_val_t(void* p, size_t size, size_t alignment) {
    (void)size;
    (void)alignment;
    counted_delete(p);
}
EXPORT void _ZdlPvSt11align_val_tRKSt9nothrow_t(void* p, size_t alignment, const void* tag) {
    (void)alignment;
    (void)tag;
    counted_delete(p);
}
EXPORT void _ZdaPvSt11align_val_tRKSt9nothrow_t(void* p, size_t alignment, const void* tag) {
    (void)alignment;
    (void)tag;
    counted_delete(p);
}
/* NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming) */
