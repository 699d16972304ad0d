/* tavrik/records.h: reading the record stream on tavrik's standard output,
 * for viewers written in C or C++. One header, no library to link.
 *
 * The stream is records back to back, nothing between them. Every record is
 *
 *     offset 0  4 bytes  its type: four ASCII bytes
 *     offset 4  4 bytes  N, the length of what follows, unsigned 32-bit
 *                        little-endian
 *     offset 8  N bytes  the record's data
 *
 * The types: "VSCP" (one JPEG image of the video), and, only when the
 * viewer asks for them, "VSFI" (the frame information of the record that
 * follows it: tavrik_decode_frame_info reads it) and "VSST" (a still image,
 * a JPEG that is not a video frame). More types may follow. A reader acts on
 * the types it knows and passes over the others by their length, so a
 * viewer written now keeps working when tavrik writes new kinds of record.
 * Both functions below hand over every record, whatever its type.
 *
 *     struct tavrik_reader reader = TAVRIK_READER_INIT;
 *     struct tavrik_record record;
 *     struct tavrik_frame_info info;
 *     int r;
 *     while ((r = tavrik_read_record(STDIN_FILENO, &reader, &record)) == 1) {
 *         if (tavrik_record_is(&record, TAVRIK_RECORD_FRAME))
 *             show_jpeg(record.data, record.length);
 *         else if (tavrik_record_is(&record, TAVRIK_RECORD_FRAME_INFO) &&
 *                  tavrik_decode_frame_info(&record, &info))
 *             note_time(info.sequence, info.capture_ns);  // of the image that follows
 *         // anything else: not for this viewer, already skipped
 *     }
 *     if (r < 0) fprintf(stderr, "stream: %s\n", tavrik_reader_error(r));
 *     tavrik_reader_free(&reader);
 *
 * tavrik writes every record whole; a stream may still end inside one when
 * tavrik was stopped while the viewer had stopped reading (see the README).
 */
#ifndef TAVRIK_RECORDS_H
#define TAVRIK_RECORDS_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The type and length in front of every record's data. */
#define TAVRIK_RECORD_HEADER_SIZE 8u

/* A JPEG image, from its FF D8 through its FF D9: one frame of the camera. */
#define TAVRIK_RECORD_FRAME "VSCP"

/* The frame information of the image record that follows it (a "VSCP", or a
 * "VSST" when the still flag is set); tavrik_decode_frame_info reads it. */
#define TAVRIK_RECORD_FRAME_INFO "VSFI"

/* A still image the viewer asked for (a JPEG, FF D8 ... FF D9), never a
 * frame of the video: it may have another size than the video's frames. */
#define TAVRIK_RECORD_STILL "VSST"

/* A length above this is taken as a damaged stream rather than waited for.
 * tavrik's records stay below it for pictures of up to 11 megapixels (at
 * most 6 bytes a pixel; the README states the largest); raise
 * tavrik_reader.max_length to accept more. */
#define TAVRIK_RECORD_DEFAULT_MAX_LENGTH (64u << 20)

/* The errors, negative; tavrik_reader_error() names them. */
#define TAVRIK_ERROR_CUT (-1)      /* the stream ended inside a record */
#define TAVRIK_ERROR_TOO_LONG (-2) /* a length above max_length */
#define TAVRIK_ERROR_READ (-3)     /* read() failed; errno says why */
#define TAVRIK_ERROR_MEMORY (-4)   /* no memory for the record's data */

struct tavrik_record {
    char type[4];        /* not NUL-terminated */
    uint32_t length;     /* bytes at data */
    const uint8_t* data; /* valid until the next call on the same reader or buffer */
};

/* Looks at the start of a record in `size` bytes at `bytes`. Returns the
 * whole record's size (header and data) and fills *record when all of it is
 * there; 0 when more bytes are needed (then *needed, if given, is how many
 * the record needs in all, once its header is there, else the header size);
 * TAVRIK_ERROR_TOO_LONG for a length above max_length. For a viewer that
 * does its own reading: consume the returned number of bytes and look again. */
static inline long tavrik_parse_record(const uint8_t* bytes, size_t size, uint32_t max_length,
                                       struct tavrik_record* record, size_t* needed) {
    if (size < TAVRIK_RECORD_HEADER_SIZE) {
        if (needed) *needed = TAVRIK_RECORD_HEADER_SIZE;
        return 0;
    }
    const uint32_t length =
        (uint32_t)bytes[4] | (uint32_t)bytes[5] << 8 | (uint32_t)bytes[6] << 16 | (uint32_t)bytes[7] << 24;
    if (length > max_length) return TAVRIK_ERROR_TOO_LONG;
    const size_t total = TAVRIK_RECORD_HEADER_SIZE + (size_t)length;
    if (size < total) {
        if (needed) *needed = total;
        return 0;
    }
    memcpy(record->type, bytes, 4);
    record->length = length;
    record->data = bytes + TAVRIK_RECORD_HEADER_SIZE;
    return (long)total;
}

/* Whether the record is of `type` (four characters, e.g. TAVRIK_RECORD_FRAME). */
static inline int tavrik_record_is(const struct tavrik_record* record, const char* type) {
    return memcmp(record->type, type, 4) == 0;
}

/* Reads records from a blocking descriptor, one whole record per call. */
struct tavrik_reader {
    uint8_t* buffer; /* the current record; owned, freed by tavrik_reader_free */
    size_t capacity;
    uint32_t max_length;
};

#define TAVRIK_READER_INIT \
    { NULL, 0, TAVRIK_RECORD_DEFAULT_MAX_LENGTH }

/* Reads `count` bytes; returns how many arrived before the end of the
 * stream, or -1 after a failed read. */
static inline ssize_t tavrik_read_full_(int fd, uint8_t* to, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, to + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

/* The next record on `fd`: 1 and *record filled (its data lives in the
 * reader until the next call), 0 at the end of the stream between two
 * records, or a negative TAVRIK_ERROR_... */
static inline int tavrik_read_record(int fd, struct tavrik_reader* reader, struct tavrik_record* record) {
    uint8_t header[TAVRIK_RECORD_HEADER_SIZE];
    const ssize_t got = tavrik_read_full_(fd, header, sizeof header);
    if (got < 0) return TAVRIK_ERROR_READ;
    if (got == 0) return 0;
    if ((size_t)got < sizeof header) return TAVRIK_ERROR_CUT;
    size_t needed = 0;
    if (tavrik_parse_record(header, sizeof header, reader->max_length, record, &needed) < 0)
        return TAVRIK_ERROR_TOO_LONG;
    if (needed == 0) needed = TAVRIK_RECORD_HEADER_SIZE; /* a record without data */
    if (reader->capacity < needed) {
        uint8_t* grown = (uint8_t*)realloc(reader->buffer, needed);
        if (grown == NULL) return TAVRIK_ERROR_MEMORY;
        reader->buffer = grown;
        reader->capacity = needed;
    }
    memcpy(reader->buffer, header, sizeof header);
    const size_t rest = needed - sizeof header;
    const ssize_t data = tavrik_read_full_(fd, reader->buffer + sizeof header, rest);
    if (data < 0) return TAVRIK_ERROR_READ;
    if ((size_t)data < rest) return TAVRIK_ERROR_CUT;
    tavrik_parse_record(reader->buffer, needed, reader->max_length, record, NULL);
    return 1;
}

/* The data of a "VSFI" record, layout version 1: 48 bytes, little-endian,
 * the fields in the order below (the README has the offsets). A later
 * layout only appends fields: a reader takes the first 48 bytes. */
#define TAVRIK_FRAME_INFO_SIZE 48u

/* The flags of a frame info record. */
#define TAVRIK_FRAME_STILL 0x0001u   /* the record that follows is a "VSST" still */
#define TAVRIK_FRAME_RETIMED 0x0002u /* the clock fit started again: capture times may step here */
#define TAVRIK_FRAME_ARRIVAL 0x0004u /* the camera sends no clock: capture_ns is the first arrival */
#define TAVRIK_FRAME_HAS_PTS 0x0008u /* pts holds the payload headers' PTS */

struct tavrik_frame_info {
    uint16_t version;         /* the layout version, 1 or later */
    uint16_t flags;           /* TAVRIK_FRAME_... */
    uint32_t lost_before;     /* frames the camera began that did not come out just before this one */
    uint64_t sequence;        /* counts every frame the camera began, from 0 */
    int64_t capture_ns;       /* when the camera captured it, CLOCK_MONOTONIC ns */
    int64_t first_arrival_ns; /* when its first payload arrived, CLOCK_MONOTONIC ns */
    int64_t last_arrival_ns;  /* when its last payload arrived */
    uint32_t pts;             /* the raw PTS of its payload headers (camera clock ticks) */
    uint16_t width, height;   /* the picture's size */
};

static inline uint64_t tavrik_le_(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= (uint64_t)p[i] << (8 * i);
    return value;
}

/* Fills *info from a "VSFI" record: 1, or 0 when the record is of another
 * type, shorter than layout 1 or of version 0 (*info untouched then). */
static inline int tavrik_decode_frame_info(const struct tavrik_record* record, struct tavrik_frame_info* info) {
    if (!tavrik_record_is(record, TAVRIK_RECORD_FRAME_INFO) || record->length < TAVRIK_FRAME_INFO_SIZE) return 0;
    const uint8_t* d = record->data;
    if (tavrik_le_(d, 2) == 0) return 0;
    info->version = (uint16_t)tavrik_le_(d, 2);
    info->flags = (uint16_t)tavrik_le_(d + 2, 2);
    info->lost_before = (uint32_t)tavrik_le_(d + 4, 4);
    info->sequence = tavrik_le_(d + 8, 8);
    info->capture_ns = (int64_t)tavrik_le_(d + 16, 8);
    info->first_arrival_ns = (int64_t)tavrik_le_(d + 24, 8);
    info->last_arrival_ns = (int64_t)tavrik_le_(d + 32, 8);
    info->pts = (uint32_t)tavrik_le_(d + 40, 4);
    info->width = (uint16_t)tavrik_le_(d + 44, 2);
    info->height = (uint16_t)tavrik_le_(d + 46, 2);
    return 1;
}

static inline void tavrik_reader_free(struct tavrik_reader* reader) {
    free(reader->buffer);
    reader->buffer = NULL;
    reader->capacity = 0;
}

/* The words for a negative result of tavrik_read_record. */
static inline const char* tavrik_reader_error(int result) {
    switch (result) {
    case TAVRIK_ERROR_CUT:
        return "the stream ends inside a record";
    case TAVRIK_ERROR_TOO_LONG:
        return "a record is longer than the reader's max_length: not a tavrik record stream, or a damaged one";
    case TAVRIK_ERROR_READ:
        return strerror(errno);
    case TAVRIK_ERROR_MEMORY:
        return "out of memory for a record";
    default:
        return "no error";
    }
}

#ifdef __cplusplus
}
#endif

#endif
