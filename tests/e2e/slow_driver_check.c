/* A test fixture, preloaded into tavrik: a look at whether a kernel driver
 * holds the streaming interface (1) that finds none, which is how tavrik
 * checks, before it asks for an alternate setting, that the camera is still
 * there, takes 300 ms longer before it answers. The fixture only widens the
 * moment between that check and the request, in which the camera may vanish
 * on a real machine too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libusb.h>
#include <time.h>

typedef int (*driver_active_fn)(libusb_device_handle*, int);

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int interface_number) {
    static driver_active_fn real;
    if (real == NULL) real = (driver_active_fn)dlsym(RTLD_NEXT, "libusb_kernel_driver_active");
    const int r = real(handle, interface_number);
    if (interface_number == 1 && r == 0) {
        struct timespec pause = {0, 300000000};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    return r;
}
