// Consumer check in C++: opens a camera at 127.0.0.1 with a frame queue, takes
// frames with ORVgetFrame, reads the device information and a setting, checks
// the distance values and closes.
//
//     consumer_cpp CONTROL_PORT DATA_PORT
#include <velmarix/velmarix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Pulls frames from the library's queue one at a time instead of receiving them in a callback.
// After a successful open, a failed query for device information or integration time is counted
// and the run continues, whereas a failed frame fetch ends the loop. Success needs zero failures
// and five frames with 16-bit distances. Port arguments must be whole decimal numbers from 1 to
// 65535; anything else becomes -1 and leads to the usage message.
int port(const char *text) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return (*text && !*end && v > 0 && v < 65536) ? int(v) : -1;
}

std::string statusName(ORV_Status s) {
    // The array starts zero-filled, so the std::string conversion finds a terminator even if the
    // call writes nothing.
    char name[40] = "";
    ORVstatusToString(s, name, sizeof name);
    return name;
}

} // namespace

int main(int argc, char **argv) {
    int control = -1, dataPort = -1;
    if (argc != 3 || (control = port(argv[1])) < 0 || (dataPort = port(argv[2])) < 0) {
        std::fprintf(stderr, "usage: consumer_cpp CONTROL_PORT DATA_PORT\n");
        return 2;
    }
    uint8_t loopback[4] = {127, 0, 0, 1};
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    config.udpControlOutIpAddr = loopback;
    config.udpControlOutIpAddrLen = 4;
    config.udpControlOutPort = uint16_t(control);
    config.udpDataIpAddr = loopback;
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = uint16_t(dataPort);
    config.frameQueueLength = 4;
    config.frameQueueMode = ORV_QueueModeDropOldest;

    ORV_WrapperInst *handle = nullptr;
    ORV_Status s = ORVopen(&config, &handle);
    if (s != ORV_StatusOk) {
        std::fprintf(stderr, "consumer_cpp: ORVopen failed: %s\n", statusName(s).c_str());
        return 1;
    }
    int failures = 0;
    ORV_DeviceInfo *info = nullptr;
    if ((s = ORVgetDeviceInfo(handle, &info)) == ORV_StatusOk) {
        std::printf("consumer_cpp: device 0x%04X serial %u pon %s\n", unsigned(info->deviceType),
                    unsigned(info->serialNumber), info->productOrderNumber ? info->productOrderNumber : "-");
        // Released only after the printf, which still reads the product order number through info.
        ORVfreeDeviceInfo(info);
    } else {
        std::fprintf(stderr, "consumer_cpp: ORVgetDeviceInfo: %s\n", statusName(s).c_str());
        ++failures;
    }
    uint32_t integrationTime = 0;
    if ((s = ORVgetIntegrationTime(handle, &integrationTime)) != ORV_StatusOk) {
        std::fprintf(stderr, "consumer_cpp: ORVgetIntegrationTime: %s\n", statusName(s).c_str());
        ++failures;
    }

    int frames = 0;
    for (int i = 0; i < 5; ++i) {
        ORV_Frame *frame = nullptr;
        if ((s = ORVgetFrame(handle, &frame, 2000)) != ORV_StatusOk) {
            std::fprintf(stderr, "consumer_cpp: ORVgetFrame: %s\n", statusName(s).c_str());
            ++failures;
            break;
        }
        uint8_t *data = nullptr;
        ORV_DataFormat format = 0;
        ORV_Unit unit = 0;
        uint16_t w = 0, h = 0;
        // A frame in another format is not counted as a failure, but it leaves frames below five.
        if (ORVgetDistances(frame, &data, &format, &unit, &w, &h) == ORV_StatusOk && format == ORV_DataFormatUInt16) {
            // Pixels are little-endian 16-bit values, row by row.
            const size_t centre = size_t(h / 2) * w + w / 2;
            // Two bytes per pixel, low byte first: at 320x240 the centre is 120 * 320 + 160 =
            // 38560, so bytes 77120 and 77121 are read. Bytes 0xE8 and 0x03 give 1000, whatever
            // the host's byte order.
            const unsigned d = unsigned(data[2 * centre]) | unsigned(data[2 * centre + 1]) << 8;
            if (i == 0) std::printf("consumer_cpp: %ux%u, centre distance %u (unit %d)\n", w, h, d, int(unit));
            ++frames;
        }
        // Outside the format test, so that each fetched frame is released, counted or not.
        ORVfreeFrame(&frame);
    }
    s = ORVclose(&handle);
    if (s != ORV_StatusOk) ++failures;
    std::printf("consumer_cpp: %d frames with distances, %d failures\n", frames, failures);
    // The frame count is tested as well, since skipped formats add nothing to failures.
    return failures == 0 && frames == 5 ? 0 : 1;
}
