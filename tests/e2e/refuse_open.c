/* A test fixture, preloaded into tavrik: libusb_open of the device at
 * REFUSE_OPEN_ADDRESS (a camera plugged in again gets the next address)
 * fails with LIBUSB_ERROR_ACCESS the first REFUSE_OPEN_COUNT times, as it
 * does when udev has not yet given the new node its permissions. Every
 * other call goes to libusb. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libusb.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*open_fn)(libusb_device*, libusb_device_handle**);

static atomic_int refused;

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    static open_fn real;
    if (real == NULL) real = (open_fn)dlsym(RTLD_NEXT, "libusb_open");
    const char* address = getenv("REFUSE_OPEN_ADDRESS");
    const char* count = getenv("REFUSE_OPEN_COUNT");
    if (address != NULL && count != NULL && libusb_get_device_address(dev) == atoi(address) &&
        atomic_fetch_add(&refused, 1) < atoi(count))
        return LIBUSB_ERROR_ACCESS;
    return real(dev, handle);
}
