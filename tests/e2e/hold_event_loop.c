/* A test fixture, preloaded into tavrik: its main thread's event loop no
 * longer handles libusb's events. Each of the loop's waits is slept
 * instead (50 ms at most), so that every completion handler runs on the zoom thread, inside
 * its synchronous control read (libusb lets a thread that waits for its own
 * transfer handle the events when nobody else does). Every other call, the
 * stop's drain among them (its slices are 20 ms), goes to libusb.
 *
 * This is how a handler lands on the zoom thread on a real machine, only
 * every time instead of now and then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libusb.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef int (*handle_events_fn)(libusb_context*, struct timeval*, int*);

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
    static handle_events_fn real;
    if (real == NULL) real = (handle_events_fn)dlsym(RTLD_NEXT, "libusb_handle_events_timeout_completed");
    const int main_thread = syscall(SYS_gettid) == getpid();
    /* The event loop's wait is whatever is due first, slept here up to 50 ms
     * at a time; the drain's slices are 20 ms, and a synchronous request
     * waits for its own transfer (completed). */
    if (main_thread && completed == NULL && tv != NULL && !(tv->tv_sec == 0 && tv->tv_usec == 20000)) {
        const long usec = tv->tv_sec > 0 || tv->tv_usec > 50000 ? 50000 : tv->tv_usec;
        struct timespec pause = {0, usec * 1000};
        nanosleep(&pause, NULL); /* a stop signal ends it early, as it would end libusb's poll */
        return 0;
    }
    return real(ctx, tv, completed);
}
