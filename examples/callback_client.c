/* Receives frames from an Ethernet camera through the frame callback.
 *
 *     callback_client CONTROL_ADDR:PORT DATA_ADDR:PORT [FRAMES]
 *
 * CONTROL is the camera's UDP control address (for example 192.168.0.10:10002),
 * DATA the local address on which the camera sends its frames. The callback
 * runs on the library's frame thread; the frame belongs to the library and is
 * valid only during the call, so it takes what it needs and returns. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep under strict C99 */
#include "example_util.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static unsigned framesSeen = 0;

static void onFrame(ORV_WrapperInst *handle, ORV_Frame *frame) {
    uint8_t *data = NULL;
    ORV_DataFormat format = 0;
    ORV_Unit unit = 0;
    uint16_t width = 0, height = 0;
    (void)handle;
    if (ORVgetDistances(frame, &data, &format, &unit, &width, &height) == ORV_StatusOk &&
        format == ORV_DataFormatUInt16 && width > 0 && height > 0) {
        char unitText[8] = "";
        ORVunitToString(unit, unitText, sizeof unitText);
        printf("frame %u: %ux%u, distance at the centre %u %s\n", (unsigned)frame->frameCounter, width, height,
               pixel16(data, width, height / 2u, width / 2u), unitText);
    } else {
        printf("frame %u: %u channels, no 16-bit distance channel\n", (unsigned)frame->frameCounter,
               (unsigned)frame->channelsLen);
    }
    pthread_mutex_lock(&lock);
    framesSeen++;
    pthread_cond_signal(&arrived);
    pthread_mutex_unlock(&lock);
}

int main(int argc, char **argv) {
    uint8_t controlAddr[4], dataAddr[4];
    uint16_t controlPort = 0, dataPort = 0;
    unsigned wanted = argc > 3 ? (unsigned)strtoul(argv[3], NULL, 10) : 10;
    ORV_Config config;
    ORV_WrapperInst *handle = NULL;
    ORV_Status status;
    struct timespec until;
    int timedOut = 0;

    if (argc < 3 || !parseEndpoint(argv[1], controlAddr, &controlPort) ||
        !parseEndpoint(argv[2], dataAddr, &dataPort)) {
        fprintf(stderr, "usage: callback_client CONTROL_ADDR:PORT DATA_ADDR:PORT [FRAMES]\n");
        return 2;
    }

    /* An Ethernet camera needs its control address and, to stream, the local
     * data address plus a way to receive frames (callback or queue). Every
     * other field keeps its zero default. */
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    config.udpControlOutIpAddr = controlAddr;
    config.udpControlOutIpAddrLen = 4;
    config.udpControlOutPort = controlPort;
    config.udpDataIpAddr = dataAddr;
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = dataPort;
    config.frameArrivedEx = onFrame;
    config.infoEventEx = printEvent;
    config.verbosity = 3;

    status = ORVopen(&config, &handle);
    if (status != ORV_StatusOk) return reportFailure("ORVopen", status);

    /* Wait (at most 10 s) until enough frames have been seen. */
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    pthread_mutex_lock(&lock);
    while (framesSeen < wanted && !timedOut)
        timedOut = pthread_cond_timedwait(&arrived, &lock, &until) == ETIMEDOUT;
    pthread_mutex_unlock(&lock);

    /* ORVclose stops the frame thread: no callback runs after it returns. */
    status = ORVclose(&handle);
    if (status != ORV_StatusOk) return reportFailure("ORVclose", status);
    if (framesSeen < wanted) {
        fprintf(stderr, "only %u of %u frames arrived within 10 s\n", framesSeen, wanted);
        return 1;
    }
    return 0;
}
