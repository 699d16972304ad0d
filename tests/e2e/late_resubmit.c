/* A test fixture, preloaded into tavrik beside hold_event_loop: a submission
 * of an interrupt transfer (the photo button's status transfer) made on any
 * thread but the main one waits 500 ms before it reaches libusb. With the
 * handlers on the zoom thread, that is the photo handler's resubmission: the
 * fixture only widens the moment between the handler's look at the run flag
 * and its submission, in which a stop may land on a real machine too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libusb.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef int (*submit_fn)(struct libusb_transfer*);

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer) {
    static submit_fn real;
    if (real == NULL) real = (submit_fn)dlsym(RTLD_NEXT, "libusb_submit_transfer");
    const int main_thread = syscall(SYS_gettid) == getpid();
    if (!main_thread && transfer->type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
        struct timespec pause = {0, 500000000};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    return real(transfer);
}
