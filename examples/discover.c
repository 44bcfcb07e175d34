/* Lists the cameras that answer a broadcast search.
 *
 *     discover [BROADCAST_ADDR[:PORT]] [SECONDS]
 *
 * Without arguments the search goes to 255.255.255.255:11003. On one machine
 * with simulated cameras use the loopback broadcast, 127.255.255.255:PORT. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep under strict C99 */
#include "example_util.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned answers = 0;

/* Runs on the discovery thread; the record is the library's and is gone after
 * the call: print (or copy) what you need. */
static void onDevice(void *search, ORV_DeviceInfo *info) {
    char ip[16] = "?";
    (void)search;
    if (info->deviceIpAddr && info->deviceIpAddrLen >= 4)
        snprintf(ip, sizeof ip, "%u.%u.%u.%u", info->deviceIpAddr[0], info->deviceIpAddr[1], info->deviceIpAddr[2],
                 info->deviceIpAddr[3]);
    printf("found 0x%04X serial %u product %s at %s, TCP control port %u, streams to port %u\n",
           (unsigned)info->deviceType, (unsigned)info->serialNumber,
           info->productOrderNumber ? info->productOrderNumber : "?", ip, (unsigned)info->tcpControlPort,
           (unsigned)info->udpDataPort);
    pthread_mutex_lock(&lock);
    answers++;
    pthread_mutex_unlock(&lock);
}

static void onEvent(ORV_Status status, const char *text) {
    if (status < 0) fprintf(stderr, "  event: %s\n", text);
}

int main(int argc, char **argv) {
    ORV_DiscoveryConfig config;
    ORV_DiscoveryHandle *search = NULL;
    uint8_t broadcast[4];
    unsigned a, b, c, d, port = 11003;
    double seconds = argc > 2 ? strtod(argv[2], NULL) : 1.0;
    struct timespec pause;
    ORV_Status status;

    ORVinitDiscoveryConfig(&config);
    if (argc > 1) {
        int fields = sscanf(argv[1], "%u.%u.%u.%u:%u", &a, &b, &c, &d, &port);
        if (fields < 4 || a > 255 || b > 255 || c > 255 || d > 255 || port == 0 || port > 65535) {
            fprintf(stderr, "usage: discover [BROADCAST_ADDR[:PORT]] [SECONDS]\n");
            return 2;
        }
        broadcast[0] = (uint8_t)a, broadcast[1] = (uint8_t)b, broadcast[2] = (uint8_t)c, broadcast[3] = (uint8_t)d;
        config.broadcastIpAddr = broadcast;
        config.broadcastIpAddrLen = 4;
        config.broadcastPort = (uint16_t)port;
    }
    status = ORVstartDiscovery(&config, onDevice, onEvent, &search);
    if (status != ORV_StatusOk) return reportFailure("ORVstartDiscovery", status);

    /* Answers arrive on the discovery thread while this one waits. */
    if (seconds < 0.05) seconds = 0.05;
    pause.tv_sec = (time_t)seconds;
    pause.tv_nsec = (long)((seconds - (double)pause.tv_sec) * 1e9);
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }

    status = ORVstopDiscovery(&search);
    if (status != ORV_StatusOk) return reportFailure("ORVstopDiscovery", status);
    pthread_mutex_lock(&lock);
    printf("%u answer(s)\n", answers);
    status = answers > 0 ? 0 : 1;
    pthread_mutex_unlock(&lock);
    return (int)status;
}
