/* uvc_peer: the same job as tavrik's video path, done the way most programs
 * would do it, with libuvc: open the camera by vendor and product id, stream
 * MJPEG at the asked size and rate, and write every frame to standard output
 * as a "VSCP" record ("VSCP", image length as u32 little-endian, the JPEG
 * bytes from its FF D8 to its last FF D9), each record whole and at once.
 * Standard output is widened to 1 MiB when it is a pipe, as tavrik widens
 * its own, so that both pay the same for the same writes.
 * SIGINT or SIGTERM stops it; so does a reader that goes away. Lines go to
 * standard error.
 *
 *   uvc_peer [--vid N] [--pid N] [--width N] [--height N] [--fps N]
 *
 * Exit status: 0 after a stop, 2 when the camera cannot be opened, 3 when
 * streaming cannot start or the output fails.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <libuvc/libuvc.h>

static atomic_ulong frames_written;
static atomic_ulong frames_refused;
static atomic_int output_failed;

static void line(const char* text) {
    char buf[512];
    const int n = snprintf(buf, sizeof(buf), "uvc_peer: %s\n", text);
    if (n > 0) {
        const ssize_t ignored = write(STDERR_FILENO, buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
        (void)ignored;
    }
}

/* The image inside the frame: from the first FF D8 through the last FF D9
 * after it, the same cut tavrik makes. */
static int cut_jpeg(const uint8_t* data, size_t size, size_t* begin, size_t* length) {
    if (size < 4) return 0;
    size_t soi = size;
    for (size_t i = 0; i + 1 < size; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD8) {
            soi = i;
            break;
        }
    }
    if (soi == size) return 0;
    for (size_t i = size - 2; i >= soi + 2; --i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD9) {
            *begin = soi;
            *length = i + 2 - soi;
            return 1;
        }
    }
    return 0;
}

static int write_record(const uint8_t* image, size_t length) {
    uint8_t header[8] = {
        'V', 'S', 'C', 'P', (uint8_t)length, (uint8_t)(length >> 8), (uint8_t)(length >> 16), (uint8_t)(length >> 24)};
    struct iovec iov[2] = {{header, sizeof(header)}, {(void*)image, length}};
    struct iovec* next = iov;
    int left = 2;
    while (left > 0) {
        const ssize_t n = writev(STDOUT_FILENO, next, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        size_t done = (size_t)n;
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = (uint8_t*)next->iov_base + done;
            next->iov_len -= done;
        }
    }
    return 0;
}

/* Runs on libuvc's callback thread, once per frame. */
static void frame_cb(uvc_frame_t* frame, void* user) {
    (void)user;
    if (atomic_load(&output_failed)) return;
    size_t begin = 0, length = 0;
    if (frame->data_bytes > UINT32_MAX || !cut_jpeg(frame->data, frame->data_bytes, &begin, &length)) {
        atomic_fetch_add(&frames_refused, 1);
        return;
    }
    const int err = write_record((const uint8_t*)frame->data + begin, length);
    if (err != 0) {
        char text[128];
        snprintf(text, sizeof(text), "cannot write frame record: %s", strerror(err));
        line(text);
        atomic_store(&output_failed, 1);
        kill(getpid(), SIGUSR1); /* wakes main */
        return;
    }
    if (atomic_fetch_add(&frames_written, 1) == 0) line("first frame written");
}

static long option(int argc, char** argv, const char* name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0) return strtol(argv[i + 1], NULL, 0);
    }
    return fallback;
}

int main(int argc, char** argv) {
    const int vid = (int)option(argc, argv, "--vid", 0x1b3f);
    const int pid = (int)option(argc, argv, "--pid", 0x2002);
    const int width = (int)option(argc, argv, "--width", 1920);
    const int height = (int)option(argc, argv, "--height", 1080);
    const int fps = (int)option(argc, argv, "--fps", 30);
    char text[256];

    /* The stop signals are taken by sigwait in main; every thread libuvc
     * starts inherits the mask. A reader that goes away shows as EPIPE. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);
    signal(SIGPIPE, SIG_IGN);
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);

    uvc_context_t* ctx = NULL;
    uvc_device_t* dev = NULL;
    uvc_device_handle_t* devh = NULL;
    uvc_error_t res = uvc_init(&ctx, NULL);
    if (res < 0) {
        snprintf(text, sizeof(text), "uvc_init: %s", uvc_strerror(res));
        line(text);
        return 1;
    }
    res = uvc_find_device(ctx, &dev, vid, pid, NULL);
    if (res >= 0) {
        res = uvc_open(dev, &devh);
        if (res < 0) uvc_unref_device(dev);
    }
    if (res < 0) {
        snprintf(text, sizeof(text), "cannot open %04x:%04x: %s", vid, pid, uvc_strerror(res));
        line(text);
        uvc_exit(ctx);
        return 2;
    }

    uvc_stream_ctrl_t ctrl;
    res = uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_MJPEG, width, height, fps);
    if (res >= 0) res = uvc_start_streaming(devh, &ctrl, frame_cb, NULL, 0);
    if (res < 0) {
        snprintf(text, sizeof(text), "cannot stream MJPEG %dx%d@%d: %s", width, height, fps, uvc_strerror(res));
        line(text);
        uvc_close(devh);
        uvc_unref_device(dev);
        uvc_exit(ctx);
        return 3;
    }
    snprintf(text, sizeof(text), "streaming MJPEG %dx%d@%d", width, height, fps);
    line(text);

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }

    uvc_stop_streaming(devh);
    uvc_close(devh);
    uvc_unref_device(dev);
    uvc_exit(ctx);
    snprintf(text, sizeof(text), "stopped after %lu frames (%lu refused)", atomic_load(&frames_written),
             atomic_load(&frames_refused));
    line(text);
    return atomic_load(&output_failed) ? 3 : 0;
}
