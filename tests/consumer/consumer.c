/* Consumer check in C: opens a camera at 127.0.0.1 (UDP control port and data
 * port from the command line), receives frames through the frame callback,
 * checks their distance channel and closes.
 *
 *     consumer_c CONTROL_PORT DATA_PORT
 *
 * Exits 0 when five frames with a sane distance channel arrived in 10 s. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep under strict C99 */
#include <velmarix/velmarix.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Counts frames in a callback while main sleeps on a condition variable until five good ones have
   arrived or the deadline passes. The callback updates the counters under the mutex and signals
   after each frame, good or bad. Main then closes the handle, and the exit code depends on both
   the frame count and the result of the close. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int goodFrames = 0;
static int badFrames = 0;

static void onFrame(ORV_WrapperInst *handle, ORV_Frame *frame) {
    uint8_t *data = NULL;
    ORV_DataFormat format = 0;
    ORV_Unit unit = 0;
    uint16_t w = 0, h = 0;
    int good;
    (void)handle;
    /* Good means that the call succeeded with a data pointer and a non-empty size; the distance
       values themselves are not read. */
    good = ORVgetDistances(frame, &data, &format, &unit, &w, &h) == ORV_StatusOk && data != NULL && w > 0 &&
           h > 0;
    pthread_mutex_lock(&lock);
    if (good) goodFrames++;
    else badFrames++;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
}

static void onEvent(void *handle, ORV_Status status, const char *text) {
    (void)handle;
    if (status < 0) fprintf(stderr, "consumer_c: event %d: %s\n", (int)status, text);
}

static int port(const char *text) {
    char *end = NULL;
    long v = strtol(text, &end, 10);
    /* Rejects empty text, trailing characters and values outside 1 to 65535: "80x" leaves end at
       the x and gives -1, as does "65536". */
    return (*text && !*end && v > 0 && v < 65536) ? (int)v : -1;
}

int main(int argc, char **argv) {
    uint8_t loopback[4] = {127, 0, 0, 1};
    ORV_Config config;
    ORV_WrapperInst *handle = NULL;
    ORV_Status status;
    struct timespec until;
    int control, dataPort, ok;

    /* The argument count is tested first, so argv[1] and argv[2] are read only when both exist. */
    if (argc != 3 || (control = port(argv[1])) < 0 || (dataPort = port(argv[2])) < 0) {
        fprintf(stderr, "usage: consumer_c CONTROL_PORT DATA_PORT\n");
        return 2;
    }
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    config.udpControlOutIpAddr = loopback;
    config.udpControlOutIpAddrLen = 4;
    config.udpControlOutPort = (uint16_t)control;
    config.udpDataIpAddr = loopback;
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = (uint16_t)dataPort;
    config.frameArrivedEx = onFrame;
    config.infoEventEx = onEvent;
    config.verbosity = 1;

    status = ORVopen(&config, &handle);
    if (status != ORV_StatusOk) {
        char name[40] = "";
        ORVstatusToString(status, name, sizeof name);
        fprintf(stderr, "consumer_c: ORVopen failed: %s\n", name);
        return 1;
    }

    /* pthread_cond_timedwait takes an absolute time, by default on CLOCK_REALTIME, so wake-ups for
       bad frames do not extend the ten seconds. */
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    pthread_mutex_lock(&lock);
    /* The count is tested again after each wake-up, because a bad frame or a spurious wake-up also
       ends the wait. */
    while (goodFrames < 5) {
        if (pthread_cond_timedwait(&changed, &lock, &until) == ETIMEDOUT) break;
    }
    /* Taken from the count rather than from the timeout, so a fifth frame that arrives just at the
       deadline still passes. */
    ok = goodFrames >= 5;
    pthread_mutex_unlock(&lock);

    status = ORVclose(&handle);
    printf("consumer_c: %d good frames, %d without distances, close %d\n", goodFrames, badFrames, (int)status);
    return ok && status == ORV_StatusOk ? 0 : 1;
}
