/* Small helpers shared by the C examples (not part of the library). */
#ifndef VELMARIX_EXAMPLE_UTIL_H
#define VELMARIX_EXAMPLE_UTIL_H

#include <velmarix/velmarix.h>

#include <stdio.h>
#include <stdlib.h>

/* "a.b.c.d:port" -> four address bytes and a port. Returns 1 on success. */
static inline int parseEndpoint(const char *text, uint8_t address[4], uint16_t *port) {
    unsigned a, b, c, d, p;
    char tail;
    if (!text || sscanf(text, "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &p, &tail) != 5) return 0;
    if (a > 255 || b > 255 || c > 255 || d > 255 || p > 65535) return 0;
    address[0] = (uint8_t)a;
    address[1] = (uint8_t)b;
    address[2] = (uint8_t)c;
    address[3] = (uint8_t)d;
    *port = (uint16_t)p;
    return 1;
}

/* Prints "what: ORV_StatusTimeOut" to stderr and returns 1 (an exit code). */
static inline int reportFailure(const char *what, ORV_Status status) {
    char name[40] = "";
    ORVstatusToString(status, name, sizeof name);
    fprintf(stderr, "%s: %s\n", what, name);
    return 1;
}

/* Failure events carry the reason (the device's answer, the system's error).
 * Levels up to the configured verbosity reach this callback. */
static inline void printEvent(void *handle, ORV_Status status, const char *text) {
    (void)handle;
    if (status < 0) fprintf(stderr, "  event: %s\n", text);
}

/* A 16-bit little-endian pixel: channel data is little-endian, row by row. */
static inline unsigned pixel16(const uint8_t *data, uint16_t width, unsigned row, unsigned column) {
    const size_t i = ((size_t)row * width + column) * 2;
    return (unsigned)data[i] | (unsigned)data[i + 1] << 8;
}

#endif
