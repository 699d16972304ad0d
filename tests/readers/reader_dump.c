/* reader_dump: reads a record stream on standard input with tavrik/records.h
 * and prints one line per record, "TYPE LENGTH SUM" (SUM: the data's bytes
 * added up, modulo 2^32; a "VSFI" record adds its decoded fields, or
 * "undecodable"), then "end", or "error NAME" for a stream that is not
 * whole. The readers' test compares this with the Python module. Built
 * as C and as C++, so that the header is shown to work in both. An argument
 * sets the reader's max_length. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tavrik/records.h"

static const char* error_name(int result) {
    switch (result) {
    case TAVRIK_ERROR_CUT:
        return "cut";
    case TAVRIK_ERROR_TOO_LONG:
        return "too-long";
    case TAVRIK_ERROR_READ:
        return "read";
    case TAVRIK_ERROR_MEMORY:
        return "memory";
    default:
        return "unknown";
    }
}

int main(int argc, char** argv) {
    struct tavrik_reader reader = TAVRIK_READER_INIT;
    if (argc > 1) reader.max_length = (uint32_t)strtoul(argv[1], NULL, 0);
    struct tavrik_record record;
    int result = 0;
    while ((result = tavrik_read_record(STDIN_FILENO, &reader, &record)) == 1) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < record.length; ++i) sum += record.data[i];
        printf("%.4s %u %u", record.type, (unsigned)record.length, (unsigned)sum);
        struct tavrik_frame_info info;
        if (tavrik_record_is(&record, TAVRIK_RECORD_FRAME_INFO)) {
            if (tavrik_decode_frame_info(&record, &info))
                printf(" v=%u flags=%u lost=%lu seq=%llu capture=%lld first=%lld last=%lld pts=%lu size=%ux%u",
                       (unsigned)info.version, (unsigned)info.flags, (unsigned long)info.lost_before,
                       (unsigned long long)info.sequence, (long long)info.capture_ns, (long long)info.first_arrival_ns,
                       (long long)info.last_arrival_ns, (unsigned long)info.pts, (unsigned)info.width,
                       (unsigned)info.height);
            else
                printf(" undecodable");
        }
        printf("\n");
    }
    if (result == 0)
        printf("end\n");
    else
        printf("error %s (%s)\n", error_name(result), tavrik_reader_error(result));
    tavrik_reader_free(&reader);
    return result == 0 ? 0 : 1;
}
