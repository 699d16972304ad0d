/* Fidelity check of the emulated camera with a UVC host that nobody here wrote: Debian's
 * libuvc opens the camera, negotiates MJPEG at each requested size at 30 fps, streams for a
 * while and every image must decode (libjpeg-turbo) at the negotiated size, arriving at about
 * the camera's frame rate.
 *
 *   libuvc_peer [--device VID:PID] [--fps N] SECONDS_PER_SIZE WxH [WxH...]   exit 0 on success
 *
 * --fps asks for N frames a second (default 30) and expects between half of it and a tenth
 * more; --device opens that camera (default 1b3f:2002); --out writes every frame libuvc
 * delivered as a VSCP record (for camsim_trace_check); --controls 1 first reads and sets
 * brightness, auto-exposure mode and exposure time through libuvc's control calls and prints
 * each value it got, one line each ("brightness GET_CUR 0"), or the call's error.
 */
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
/* jpeglib.h needs size_t and FILE first */
#include <jpeglib.h>
#include <libuvc/libuvc.h>
#include <string.h>
#include <time.h>

static int want_fps = 30;
static FILE* out_file;

struct result {
    int width, height;
    long frames, undecodable, wrong_size;
    double first, last;
};

struct jpeg_fail {
    struct jpeg_error_mgr mgr;
    jmp_buf jump;
};

static void on_jpeg_error(j_common_ptr c) { longjmp(((struct jpeg_fail*)c->err)->jump, 1); }

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Decodes the whole image; returns 0 if it decodes at the expected size. */
static int check_jpeg(const unsigned char* data, size_t n, int w, int h, int* size_ok) {
    struct jpeg_decompress_struct d;
    struct jpeg_fail fail;
    JSAMPARRAY row;
    d.err = jpeg_std_error(&fail.mgr);
    fail.mgr.error_exit = on_jpeg_error;
    if (setjmp(fail.jump)) {
        jpeg_destroy_decompress(&d);
        return -1;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data, (unsigned long)n);
    if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&d);
        return -1;
    }
    *size_ok = (int)d.image_width == w && (int)d.image_height == h;
    jpeg_start_decompress(&d);
    row = (*d.mem->alloc_sarray)((j_common_ptr)&d, JPOOL_IMAGE, d.output_width * d.output_components, 1);
    while (d.output_scanline < d.output_height) jpeg_read_scanlines(&d, row, 1);
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return fail.mgr.num_warnings ? -1 : 0;
}

static void on_frame(uvc_frame_t* frame, void* user) {
    struct result* r = user;
    int size_ok = 0;
    if (out_file) {
        const uint32_t n = (uint32_t)frame->data_bytes;
        const unsigned char hdr[8] = {'V',
                                      'S',
                                      'C',
                                      'P',
                                      (unsigned char)n,
                                      (unsigned char)(n >> 8),
                                      (unsigned char)(n >> 16),
                                      (unsigned char)(n >> 24)};
        fwrite(hdr, 1, 8, out_file);
        fwrite(frame->data, 1, n, out_file);
    }
    if (check_jpeg(frame->data, frame->data_bytes, r->width, r->height, &size_ok) != 0)
        r->undecodable++;
    else if (!size_ok)
        r->wrong_size++;
    else {
        if (r->frames == 0) r->first = now();
        r->last = now();
        r->frames++;
    }
}

static int run_size(uvc_device_handle_t* devh, int w, int h, double seconds) {
    uvc_stream_ctrl_t ctrl;
    struct result r;
    uvc_error_t e;
    struct timespec ts;
    double rate;
    memset(&r, 0, sizeof r);
    r.width = w;
    r.height = h;
    e = uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_MJPEG, w, h, want_fps);
    if (e < 0) {
        fprintf(stderr, "libuvc_peer: %dx%d: uvc_get_stream_ctrl_format_size: %s\n", w, h, uvc_strerror(e));
        return 1;
    }
    e = uvc_start_streaming(devh, &ctrl, on_frame, &r, 0);
    if (e < 0) {
        fprintf(stderr, "libuvc_peer: %dx%d: uvc_start_streaming: %s\n", w, h, uvc_strerror(e));
        return 1;
    }
    ts.tv_sec = (time_t)seconds;
    ts.tv_nsec = (long)((seconds - (double)ts.tv_sec) * 1e9);
    nanosleep(&ts, NULL);
    uvc_stop_streaming(devh);
    rate = r.frames > 1 ? (double)(r.frames - 1) / (r.last - r.first) : 0;
    printf(
        "libuvc_peer: %dx%d: %ld frames decoded, %ld undecodable, %ld of a wrong size, %.1f fps "
        "(interval %u, payload %u)\n",
        w, h, r.frames, r.undecodable, r.wrong_size, rate, ctrl.dwFrameInterval, ctrl.dwMaxPayloadTransferSize);
    /* "About the camera's rate": at least half of what was asked, and no more than the camera can send. */
    if (r.frames < 3 || r.undecodable || r.wrong_size || rate < want_fps / 2.0 || rate > want_fps * 1.1) return 1;
    return 0;
}

static void say(const char* what, const char* req, long value, uvc_error_t e) {
    if (e < 0)
        printf("%s %s %s\n", what, req, uvc_strerror(e));
    else
        printf("%s %s %ld\n", what, req, value);
}

/* Brightness, then exposure time under the camera's default auto-exposure mode (aperture
 * priority: setting it must fail), then in manual mode (it must take the value). */
static int run_controls(uvc_device_handle_t* devh) {
    static const struct {
        enum uvc_req_code code;
        const char* name;
    } gets[] = {{UVC_GET_CUR, "GET_CUR"}, {UVC_GET_MIN, "GET_MIN"}, {UVC_GET_MAX, "GET_MAX"}, {UVC_GET_DEF, "GET_DEF"}};
    int16_t b = 0;
    uint8_t mode = 0;
    uint32_t t = 0;
    size_t i;
    uvc_error_t e;
    int failed = 0;
    for (i = 0; i < sizeof gets / sizeof gets[0]; ++i) {
        e = uvc_get_brightness(devh, &b, gets[i].code);
        say("brightness", gets[i].name, b, e);
        failed |= e < 0;
    }
    e = uvc_set_brightness(devh, 20);
    say("brightness", "SET_CUR", 20, e);
    failed |= e < 0;
    e = uvc_get_brightness(devh, &b, UVC_GET_CUR);
    say("brightness", "GET_CUR", b, e);
    failed |= e < 0 || b != 20;
    e = uvc_get_ae_mode(devh, &mode, UVC_GET_CUR);
    say("ae_mode", "GET_CUR", mode, e);
    e = uvc_get_ae_mode(devh, &mode, UVC_GET_RES);
    say("ae_mode", "GET_RES", mode, e);
    failed |= e < 0;
    e = uvc_set_exposure_abs(devh, 300);
    say("exposure_abs", "SET_CUR", 300, e);
    e = uvc_set_ae_mode(devh, 1);
    say("ae_mode", "SET_CUR", 1, e);
    failed |= e < 0;
    e = uvc_get_ae_mode(devh, &mode, UVC_GET_CUR);
    say("ae_mode", "GET_CUR", mode, e);
    failed |= e < 0 || mode != 1;
    e = uvc_set_exposure_abs(devh, 300);
    say("exposure_abs", "SET_CUR", 300, e);
    failed |= e < 0;
    e = uvc_get_exposure_abs(devh, &t, UVC_GET_CUR);
    say("exposure_abs", "GET_CUR", (long)t, e);
    failed |= e < 0 || t != 300;
    fflush(stdout);
    return failed;
}

int main(int argc, char** argv) {
    uvc_context_t* ctx;
    uvc_device_t* dev;
    uvc_device_handle_t* devh;
    uvc_error_t e;
    int i, failed = 0, first = 1, controls = 0;
    unsigned vid = 0x1b3f, pid = 0x2002;
    double seconds;
    while (first + 1 < argc && strncmp(argv[first], "--", 2) == 0) {
        const char* value = argv[first + 1];
        int ok = 1;
        if (strcmp(argv[first], "--device") == 0)
            ok = sscanf(value, "%x:%x", &vid, &pid) == 2;
        else if (strcmp(argv[first], "--fps") == 0)
            want_fps = atoi(value);
        else if (strcmp(argv[first], "--controls") == 0)
            controls = atoi(value);
        else if (strcmp(argv[first], "--out") == 0)
            ok = (out_file = fopen(value, "wb")) != NULL;
        else
            ok = 0;
        if (!ok) return 2;
        first += 2;
    }
    if (argc - first < 2 || want_fps <= 0) {
        fprintf(stderr,
                "usage: libuvc_peer [--device VID:PID] [--fps N] [--out FILE] [--controls 1] SECONDS_PER_SIZE WxH "
                "[WxH...]\n");
        return 2;
    }
    seconds = atof(argv[first]);
    if ((e = uvc_init(&ctx, NULL)) < 0) {
        fprintf(stderr, "libuvc_peer: uvc_init: %s\n", uvc_strerror(e));
        return 1;
    }
    if ((e = uvc_find_device(ctx, &dev, (int)vid, (int)pid, NULL)) < 0) {
        fprintf(stderr, "libuvc_peer: uvc_find_device: %s\n", uvc_strerror(e));
        return 1;
    }
    if ((e = uvc_open(dev, &devh)) < 0) {
        fprintf(stderr, "libuvc_peer: uvc_open: %s\n", uvc_strerror(e));
        return 1;
    }
    if (controls) failed |= run_controls(devh);
    for (i = first + 1; i < argc; ++i) {
        int w = 0, h = 0;
        if (sscanf(argv[i], "%dx%d", &w, &h) != 2) return 2;
        failed |= run_size(devh, w, h, seconds);
    }
    uvc_close(devh);
    uvc_unref_device(dev);
    uvc_exit(ctx);
    if (out_file) fclose(out_file);
    return failed;
}
