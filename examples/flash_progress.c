/* Writes a file to a flash target of an Ethernet camera, or reads a target
 * into a file, showing the progress the library reports.
 *
 *     flash_progress CONTROL_ADDR:PORT write TARGET FILE
 *     flash_progress CONTROL_ADDR:PORT read TARGET FILE
 *
 * CONTROL is the camera's TCP control address (transfers over TCP carry a
 * whole file at once). TARGET is an ORV_FlashTarget number, for example 14 for
 * the geometric lens model. Writing replaces what the camera holds there:
 * try it on the simulator (velmarix-sim) first. */
#include "example_util.h"

#include <string.h>

/* Called on this thread during the transfer; it must not use the handle. */
static int onProgress(ORV_Status status, uint8_t percentage) {
    if (status == ORV_StatusOk || status == ORV_StatusInformation) fprintf(stderr, "  %3u %%\n", percentage);
    else fprintf(stderr, "  failed at %u %% (status %d)\n", percentage, (int)status);
    return 0;
}

static uint8_t *readFile(const char *path, uint32_t *length) {
    FILE *f = fopen(path, "rb");
    uint8_t *data = NULL;
    long size;
    if (!f) return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) > 0 && size < 64L * 1024 * 1024 && fseek(f, 0, SEEK_SET) == 0 &&
        (data = malloc((size_t)size)) != NULL) {
        if (fread(data, 1, (size_t)size, f) == (size_t)size) *length = (uint32_t)size;
        else free(data), data = NULL;
    }
    fclose(f);
    return data;
}

int main(int argc, char **argv) {
    uint8_t controlIp[4];
    uint16_t controlPort = 0;
    ORV_Config config;
    ORV_WrapperInst *handle = NULL;
    ORV_FlashUpdateConfig flash;
    ORV_Status status;
    int writing;
    char *end = NULL;
    unsigned long target;

    if (argc != 5 || !parseEndpoint(argv[1], controlIp, &controlPort) ||
        (strcmp(argv[2], "write") != 0 && strcmp(argv[2], "read") != 0) ||
        (target = strtoul(argv[3], &end, 10), *end != 0)) {
        fprintf(stderr, "usage: flash_progress TCP_CONTROL_ADDR:PORT write|read TARGET FILE\n"
                        "(the camera's TCP control address: flash transfers go over TCP)\n");
        return 2;
    }
    writing = strcmp(argv[2], "write") == 0;

    /* Control only: no data address, so no frames are streamed. */
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    config.tcpDeviceIpAddr = controlIp;
    config.tcpDeviceIpAddrLen = 4;
    config.tcpControlPort = controlPort;
    config.infoEventEx = printEvent;
    config.verbosity = 3;
    status = ORVopen(&config, &handle);
    if (status != ORV_StatusOk) return reportFailure("ORVopen", status);

    memset(&flash, 0, sizeof flash);
    flash.target = (ORV_FlashTarget)target;
    if (writing) {
        flash.data = readFile(argv[4], &flash.dataLen);
        if (!flash.data) {
            fprintf(stderr, "flash_progress: cannot read %s\n", argv[4]);
            ORVclose(&handle);
            return 1;
        }
        status = ORVflashUpdate(handle, &flash, onProgress);
        free(flash.data);
        if (status == ORV_StatusOk) printf("wrote %u bytes from %s to target %lu\n", flash.dataLen, argv[4], target);
    } else {
        /* The caller gives the buffer; dataLen comes back as the bytes read. */
        flash.dataLen = 4u * 1024 * 1024;
        flash.data = malloc(flash.dataLen);
        status = flash.data ? ORVflashRead(handle, &flash, onProgress) : ORV_StatusOutOfMemory;
        if (status == ORV_StatusOk) {
            FILE *out = fopen(argv[4], "wb");
            if (!out || fwrite(flash.data, 1, flash.dataLen, out) != flash.dataLen) {
                fprintf(stderr, "flash_progress: cannot write %s\n", argv[4]);
                status = ORV_StatusRuntimeError;
            } else {
                printf("read %u bytes of target %lu into %s\n", flash.dataLen, target, argv[4]);
            }
            if (out && fclose(out) != 0) status = ORV_StatusRuntimeError;
        }
        free(flash.data);
    }
    ORVclose(&handle);
    return status == ORV_StatusOk ? 0 : reportFailure(writing ? "ORVflashUpdate" : "ORVflashRead", status);
}
