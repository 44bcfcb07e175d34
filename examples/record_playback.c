/* Records frames of an Ethernet camera into a moxstream file, then plays the
 * file back like a device: frame by frame from the queue, and with a jump.
 *
 *     record_playback CONTROL_ADDR:PORT DATA_ADDR:PORT FILE.moxstream [FRAMES]
 *
 * The recording is written by a thread of the library; the frames this program
 * takes from the queue are also recorded, as every frame passes the recorder
 * before it reaches the queue. */
#include "example_util.h"

static int record(const char *control, const char *dataAddr, const char *file, unsigned frames) {
    uint8_t controlIp[4], dataIp[4];
    uint16_t controlPort = 0, dataPort = 0;
    ORV_Config config;
    ORV_WrapperInst *handle = NULL;
    ORV_GrabbingConfig grab;
    ORV_Status status;
    unsigned n;

    if (!parseEndpoint(control, controlIp, &controlPort) || !parseEndpoint(dataAddr, dataIp, &dataPort)) return 2;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    config.udpControlOutIpAddr = controlIp;
    config.udpControlOutIpAddrLen = 4;
    config.udpControlOutPort = controlPort;
    config.udpDataIpAddr = dataIp;
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = dataPort;
    config.frameQueueLength = 4;
    config.frameQueueMode = ORV_QueueModeDropOldest;
    config.infoEventEx = printEvent;
    config.verbosity = 3;
    status = ORVopen(&config, &handle);
    if (status != ORV_StatusOk) return reportFailure("ORVopen", status);

    ORVinitGrabbingConfig(&grab);
    grab.filename = (char *)file;
    status = ORVstartGrabbing(handle, &grab);
    if (status != ORV_StatusOk) {
        ORVclose(&handle);
        return reportFailure("ORVstartGrabbing", status);
    }
    ORVflushFrameQueue(handle); /* count only frames that arrive while recording */
    for (n = 0; n < frames; ++n) {
        ORV_Frame *frame = NULL;
        status = ORVgetFrame(handle, &frame, 2000);
        if (status != ORV_StatusOk) break;
        ORVfreeFrame(&frame);
    }
    /* Stopping writes the frame count into the file's header. */
    ORVstartGrabbing(handle, NULL);
    ORVclose(&handle);
    if (status != ORV_StatusOk) return reportFailure("ORVgetFrame", status);
    printf("recorded at least %u frames into %s\n", frames, file);
    return 0;
}

static int play(const char *file) {
    ORV_Config config;
    ORV_WrapperInst *handle = NULL;
    ORV_DeviceInfo *info = NULL;
    ORV_Status status;
    float total = 0;
    unsigned played = 0;

    /* A recording needs only its file name and a way to receive frames. */
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericStream;
    config.moxstreamFilename = (char *)file;
    config.frameQueueLength = 8;
    config.frameQueueMode = ORV_QueueModeDropOldest;
    config.infoEventEx = printEvent;
    config.verbosity = 3;
    status = ORVopen(&config, &handle);
    if (status != ORV_StatusOk) return reportFailure("ORVopen (playback)", status);

    if (ORVgetDeviceInfo(handle, &info) == ORV_StatusOk) {
        printf("recorded from device 0x%04X, serial %u\n", (unsigned)info->deviceType, (unsigned)info->serialNumber);
        ORVfreeDeviceInfo(info);
    }
    ORVgetLibParam(handle, ORV_LibParamStreamTotalFrameCount, &total);
    printf("the file holds %.0f frames\n", (double)total);

    /* A recording opens paused. A speed plays it on the library's stream thread,
     * spaced like the recorded time stamps divided by the speed. */
    ORVsetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, 4.0f);
    for (;;) {
        ORV_Frame *frame = NULL;
        if (ORVgetFrame(handle, &frame, 1000) != ORV_StatusOk) break;
        played++;
        ORVfreeFrame(&frame);
        if (played >= (unsigned)total) break;
    }
    printf("played %u frames\n", played);

    /* Pause and jump back to the first frame; the jump returns when done. */
    ORVsetLibParam(handle, ORV_LibParamStreamAutoPlaybackSpeed, 0);
    ORVflushFrameQueue(handle);
    status = ORVsetLibParam(handle, ORV_LibParamStreamPos, 0);
    if (status == ORV_StatusOk) {
        ORV_Frame *frame = NULL;
        if (ORVgetFrame(handle, &frame, 2000) == ORV_StatusOk) {
            printf("after the jump: frame %u\n", (unsigned)frame->frameCounter);
            ORVfreeFrame(&frame);
        }
    } else {
        reportFailure("seek", status);
    }
    ORVclose(&handle);
    return played > 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    int rc;
    if (argc < 4) {
        fprintf(stderr, "usage: record_playback CONTROL_ADDR:PORT DATA_ADDR:PORT FILE.moxstream [FRAMES]\n");
        return 2;
    }
    rc = record(argv[1], argv[2], argv[3], argc > 4 ? (unsigned)strtoul(argv[4], NULL, 10) : 25);
    if (rc == 2) fprintf(stderr, "record_playback: addresses are a.b.c.d:port\n");
    return rc != 0 ? rc : play(argv[3]);
}
