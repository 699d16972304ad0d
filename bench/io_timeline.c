/* io_timeline: an LD_PRELOAD library that stamps the two ends of a frame's
 * way through the process it is loaded into:
 *
 *   - every usbfs URB reap (the ioctl USBDEVFS_REAPURB / REAPURBNDELAY that
 *     hands a completed URB to libusb), with its endpoint and status;
 *   - every write/writev/vmsplice to standard output (a record spliced into
 *     a pipe is a writev of its header, a vmsplice of the image's whole pages
 *     and a writev of the rest, and its last byte may go in by either).
 *
 *   LD_PRELOAD=/path/io_timeline.so:... IO_TIMELINE_OUT=events.txt PROGRAM ...
 *
 * It must come before any other library that provides ioctl (such as
 * umockdev's preload) in LD_PRELOAD, so that it sees libusb's call first.
 * Output, one line per event, CLOCK_MONOTONIC nanoseconds at the call's
 * start and return:
 *
 *   R <t0> <t1> <endpoint> <status> <actual_length>   a URB reaped
 *   W <t0> <t1> <bytes>                                a write to fd 1 (bytes written, or -errno)
 *   S <t0> <t1> <bytes>                                a vmsplice into fd 1 (the same)
 *
 * Lines are gathered in a small static buffer and written out when it fills
 * and at exit, so the stamps cost two clock reads per call.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef ssize_t (*vmsplice_fn)(int, const struct iovec*, unsigned long, unsigned int);

static ioctl_fn next_ioctl;
static write_fn next_write;
static writev_fn next_writev;
static vmsplice_fn next_vmsplice;
static int out_fd = -1;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char buffer[64 * 1024];
static size_t used;

static unsigned long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

static void flush_locked(void) {
    size_t done = 0;
    while (out_fd >= 0 && done < used) {
        const ssize_t n = next_write(out_fd, buffer + done, used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    used = 0;
}

static size_t put_u64(char* p, unsigned long long v) {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) p[i] = tmp[n - 1 - i];
    return n;
}

static size_t put_i64(char* p, long long v) {
    if (v < 0) {
        p[0] = '-';
        return 1 + put_u64(p + 1, (unsigned long long)(-v));
    }
    return put_u64(p, (unsigned long long)v);
}

/* One line: a tag and up to five numbers. */
static void record(char tag, int count, const long long* v) {
    if (out_fd < 0) return;
    char line[160];
    size_t n = 0;
    line[n++] = tag;
    for (int i = 0; i < count; ++i) {
        line[n++] = ' ';
        n += put_i64(line + n, v[i]);
    }
    line[n++] = '\n';
    const int saved = errno;
    pthread_mutex_lock(&lock);
    if (used + n > sizeof(buffer)) flush_locked();
    memcpy(buffer + used, line, n);
    used += n;
    pthread_mutex_unlock(&lock);
    errno = saved;
}

__attribute__((constructor)) static void io_timeline_init(void) {
    next_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    next_write = (write_fn)dlsym(RTLD_NEXT, "write");
    next_writev = (writev_fn)dlsym(RTLD_NEXT, "writev");
    next_vmsplice = (vmsplice_fn)dlsym(RTLD_NEXT, "vmsplice");
    const char* path = getenv("IO_TIMELINE_OUT");
    if (path != NULL && *path != '\0') out_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

__attribute__((destructor)) static void io_timeline_fini(void) {
    pthread_mutex_lock(&lock);
    flush_locked();
    pthread_mutex_unlock(&lock);
}

static void resolve(void) {
    if (next_ioctl == NULL) next_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    if (next_write == NULL) next_write = (write_fn)dlsym(RTLD_NEXT, "write");
    if (next_writev == NULL) next_writev = (writev_fn)dlsym(RTLD_NEXT, "writev");
    if (next_vmsplice == NULL) next_vmsplice = (vmsplice_fn)dlsym(RTLD_NEXT, "vmsplice");
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (next_ioctl == NULL) resolve();
    const unsigned long long t0 = now_ns();
    const int r = next_ioctl(fd, request, arg);
    if ((request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) && r == 0) {
        const unsigned long long t1 = now_ns();
        const int saved = errno;
        const struct usbdevfs_urb* urb = *(struct usbdevfs_urb* const*)arg;
        const long long v[5] = {(long long)t0, (long long)t1, urb ? urb->endpoint : -1, urb ? urb->status : 0,
                                urb ? urb->actual_length : 0};
        record('R', 5, v);
        errno = saved;
    }
    return r;
}

/* write and writev replace libc's, whose declarations use glibc's reserved parameter names. */
/* NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name) */
EXPORT ssize_t write(int fd, const void* data, size_t n) {
    if (next_write == NULL) resolve();
    if (fd != STDOUT_FILENO) return next_write(fd, data, n);
    const unsigned long long t0 = now_ns();
    const ssize_t r = next_write(fd, data, n);
    const long long v[3] = {(long long)t0, (long long)now_ns(), r >= 0 ? (long long)r : -(long long)errno};
    record('W', 3, v);
    return r;
}

/* NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name) */
EXPORT ssize_t writev(int fd, const struct iovec* iov, int count) {
    if (next_writev == NULL) resolve();
    if (fd != STDOUT_FILENO) return next_writev(fd, iov, count);
    const unsigned long long t0 = now_ns();
    const ssize_t r = next_writev(fd, iov, count);
    const long long v[3] = {(long long)t0, (long long)now_ns(), r >= 0 ? (long long)r : -(long long)errno};
    record('W', 3, v);
    return r;
}

/* NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name) */
EXPORT ssize_t vmsplice(int fd, const struct iovec* iov, unsigned long count, unsigned int flags) {
    if (next_vmsplice == NULL) resolve();
    if (fd != STDOUT_FILENO) return next_vmsplice(fd, iov, count, flags);
    const unsigned long long t0 = now_ns();
    const ssize_t r = next_vmsplice(fd, iov, count, flags);
    const long long v[3] = {(long long)t0, (long long)now_ns(), r >= 0 ? (long long)r : -(long long)errno};
    record('S', 3, v);
    return r;
}
