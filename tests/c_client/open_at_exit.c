/* A C client that returns from main with a handle still open and streaming:
 * the process must end with exit code 0 and nothing on stderr, for every
 * kind of device.
 *   open_at_exit eth CONTROL_PORT DATA_PORT   an Ethernet camera on 127.0.0.1
 *   open_at_exit stream FILE                  a recording, playing
 *   open_at_exit serial PATH                  a serial camera
 *   open_at_exit k40 | usb                    a camera on the simulated USB bus
 *                                             (preloaded: LD_PRELOAD) */
#define _POSIX_C_SOURCE 200809L
#include <velmarix/velmarix.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static unsigned long gFrames = 0;
static void onFrame(ORV_WrapperInst *handle, ORV_Frame *frame) {
    (void)handle;
    (void)frame;
    ++gFrames;
}

typedef int (*AddK40)(uint32_t, uint32_t, uint32_t);
typedef int (*AddBulk)(uint16_t, uint32_t);
typedef int (*SetBulkRegister)(int, unsigned, uint16_t);
typedef int (*RequireGuard)(int, int32_t);

int main(int argc, char **argv) {
    static uint8_t loopback[4] = {127, 0, 0, 1};
    static uint8_t dataAddress[4] = {127, 0, 0, 1};
    ORV_Config config;
    ORV_WrapperInst *handle = NULL;
    ORV_Status status;
    struct timespec pause = {0, 400 * 1000 * 1000};
    if (argc < 2) return 2;
    ORVinitConfig(&config);
    config.frameArrivedEx = onFrame;
    if (!strcmp(argv[1], "eth") && argc == 4) {
        config.deviceType = ORV_DeviceTypeGenericEth;
        config.udpControlOutIpAddr = loopback;
        config.udpControlOutIpAddrLen = 4;
        config.udpControlOutPort = (uint16_t)atoi(argv[2]);
        config.udpDataIpAddr = dataAddress;
        config.udpDataIpAddrLen = 4;
        config.udpDataPort = (uint16_t)atoi(argv[3]);
        status = ORVopen(&config, &handle);
    } else if (!strcmp(argv[1], "stream") && argc == 3) {
        config.deviceType = ORV_DeviceTypeGenericStream;
        config.moxstreamFilename = argv[2];
        status = ORVopen(&config, &handle);
        if (status == ORV_StatusOk) ORVsetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, 1.0f);
    } else if (!strcmp(argv[1], "serial") && argc == 3) {
        config.deviceType = ORV_DeviceTypeGenericUart;
        config.uartPortName = argv[2];
        config.uartBaudRate = 921600;
        config.uartTransmitterAddress = 1;
        config.uartReceiverAddress = 2;
        status = ORVopen(&config, &handle);
    } else if (!strcmp(argv[1], "k40") && argc == 2) {
        AddK40 add = (AddK40)(size_t)dlsym(RTLD_DEFAULT, "k40sim_add_camera");
        if (!add) return 3;
        add(1, 4711, 0x01032016);
        config.deviceType = ORV_DeviceTypeGenericUsb;
        status = ORVopen(&config, &handle);
    } else if (!strcmp(argv[1], "usb") && argc == 2) {
        AddBulk add = (AddBulk)(size_t)dlsym(RTLD_DEFAULT, "bulksim_add_camera");
        SetBulkRegister set = (SetBulkRegister)(size_t)dlsym(RTLD_DEFAULT, "bulksim_set_register");
        RequireGuard guard = (RequireGuard)(size_t)dlsym(RTLD_DEFAULT, "bulksim_require_guard");
        int camera;
        if (!add || !set || !guard) return 3;
        camera = add(0x5A79, 4242);
        set(camera, 10, 25);
        guard(camera, 0x4A5C);
        config.frameQueueLength = 4;
        config.frameQueueMode = ORV_QueueModeDropOldest;
        status = ORVUSBopenHandle(&config, &handle);
    } else {
        return 2;
    }
    if (status != ORV_StatusOk) {
        printf("open failed: %d\n", (int)status);
        return 1;
    }
    nanosleep(&pause, NULL);
    printf("%lu frames; returning with the handle open\n", gFrames);
    return 0; /* the handle is not closed */
}
