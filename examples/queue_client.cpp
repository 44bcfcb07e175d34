// Takes frames from the frame queue of an Ethernet camera, with small RAII
// wrappers around the C interface: the handle closes itself, frames free
// themselves, and failed calls become exceptions in this program.
//
//     queue_client CONTROL_ADDR:PORT DATA_ADDR:PORT [FRAMES]
//
// Add --tcp to use the camera's TCP control port instead of UDP.
#include <velmarix/velmarix.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx {

// A failed library call, with the status's name.
struct Error : std::runtime_error {
    ORV_Status status;
    // The message joins the failed call and its status, so what() reads like "ORVopen:
    // ORV_StatusTimeOut"; the numeric status stays available in the field.
    Error(const char *what, ORV_Status s) : std::runtime_error(std::string(what) + ": " + name(s)), status(s) {}
    // Static because the constructor calls it while the base class is still being built. The
    // buffer starts as an empty string, so it is terminated even if the call writes nothing.
    static std::string name(ORV_Status s) {
        char text[40] = "";
        ORVstatusToString(s, text, sizeof text);
        return text;
    }
};

inline void check(const char *what, ORV_Status s) {
    if (s != ORV_StatusOk) throw Error(what, s);
}

// A frame owned by the program; freed with ORVfreeFrame when it goes.
struct FrameDeleter {
    // ORVfreeFrame takes the address of a pointer; it gets that of the by-value parameter, so the
    // unique_ptr's own pointer is not touched. unique_ptr skips the deleter when it holds null.
    void operator()(ORV_Frame *f) const { ORVfreeFrame(&f); }
};
using FramePtr = std::unique_ptr<ORV_Frame, FrameDeleter>;

// An image of a frame: a view into the frame's buffer.
struct Image {
    // Not owned: it must not be used once the FramePtr it came from has freed the frame.
    const uint8_t *data = nullptr;
    ORV_DataFormat format = 0;
    ORV_Unit unit = 0;
    uint16_t width = 0, height = 0;
    // 16-bit pixels are little-endian.
    unsigned at16(unsigned row, unsigned column) const {
        // Widened to size_t before multiplying. With width 320, row 2, column 5 the byte offset is
        // (2 * 320 + 5) * 2 = 1290. Nothing is range-checked, so the caller keeps row and column
        // inside the image and confirms a 16-bit format first.
        const size_t i = (size_t(row) * width + column) * 2;
        // Built byte by byte, so host byte order and alignment don't matter: bytes 0x34, 0x12 give
        // 0x1234.
        return unsigned(data[i]) | unsigned(data[i + 1]) << 8;
    }
};

using Accessor = ORV_Status (*)(ORV_Frame *, uint8_t **, ORV_DataFormat *, ORV_Unit *, uint16_t *, uint16_t *);
// The accessor is a parameter so that distances and amplitudes share this code. Use out only when
// the result is true; after a failure its data pointer has not been set here.
inline bool image(const FramePtr &frame, Accessor get, Image &out) {
    uint8_t *data = nullptr;
    if (get(frame.get(), &data, &out.format, &out.unit, &out.width, &out.height) != ORV_StatusOk) return false;
    out.data = data;
    return true;
}

// An opened device; closed when it goes out of scope.
class Device {
public:
    explicit Device(ORV_Config &config) { check("ORVopen", ORVopen(&config, &handle_)); }
    // The close status is dropped because a destructor must not throw.
    ~Device() {
        if (handle_) ORVclose(&handle_);
    }
    // A copy would hold the same handle and close it a second time.
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Any status other than OK throws, so a returned frame always comes from a successful call.
    FramePtr frame(uint32_t timeoutMs) {
        ORV_Frame *f = nullptr;
        check("ORVgetFrame", ORVgetFrame(handle_, &f, timeoutMs));
        return FramePtr(f);
    }
    uint32_t integrationTime() {
        uint32_t v = 0;
        check("ORVgetIntegrationTime", ORVgetIntegrationTime(handle_, &v));
        return v;
    }
    float frameRate() {
        float v = 0;
        check("ORVgetFrameRate", ORVgetFrameRate(handle_, &v));
        return v;
    }
    std::unique_ptr<ORV_DeviceInfo, ORV_Status (*)(ORV_DeviceInfo *)> info() {
        ORV_DeviceInfo *i = nullptr;
        check("ORVgetDeviceInfo", ORVgetDeviceInfo(handle_, &i));
        // The deleter is a plain function pointer, so it has to be handed over together with the
        // record.
        return {i, ORVfreeDeviceInfo};
    }
    ORV_WrapperInst *handle() const { return handle_; }

private:
    ORV_WrapperInst *handle_ = nullptr;
};

inline bool parseEndpoint(const char *text, std::array<uint8_t, 4> &address, uint16_t &port) {
    unsigned a, b, c, d, p;
    char tail;
    if (std::sscanf(text, "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &p, &tail) != 5) return false;
    if (a > 255 || b > 255 || c > 255 || d > 255 || p > 65535) return false;
    // Outputs are written only after every check, so a rejected text leaves them unchanged.
    address = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
    port = uint16_t(p);
    return true;
}

} // namespace vx

int main(int argc, char **argv) {
    std::vector<const char *> args;
    bool tcp = false;
    for (int i = 1; i < argc; ++i) {
        // The switch may stand anywhere; the remaining arguments keep their order as positional
        // ones.
        if (!std::strcmp(argv[i], "--tcp")) tcp = true;
        else args.push_back(argv[i]);
    }
    std::array<uint8_t, 4> control{}, data{};
    uint16_t controlPort = 0, dataPort = 0;
    if (args.size() < 2 || !vx::parseEndpoint(args[0], control, controlPort) ||
        !vx::parseEndpoint(args[1], data, dataPort)) {
        std::fprintf(stderr, "usage: queue_client [--tcp] CONTROL_ADDR:PORT DATA_ADDR:PORT [FRAMES]\n");
        return 2;
    }
    const int frames = args.size() > 2 ? std::atoi(args[2]) : 10;

    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    if (tcp) {
        // config keeps a raw pointer into this array, which therefore has to outlive the ORVopen
        // call that reads it.
        config.tcpDeviceIpAddr = control.data();
        config.tcpDeviceIpAddrLen = 4;
        config.tcpControlPort = controlPort;
    } else {
        config.udpControlOutIpAddr = control.data();
        config.udpControlOutIpAddrLen = 4;
        config.udpControlOutPort = controlPort;
    }
    config.udpDataIpAddr = data.data();
    config.udpDataIpAddrLen = 4;
    config.udpDataPort = dataPort;
    // A queue of 4 frames that drops the oldest when the program falls behind.
    config.frameQueueLength = 4;
    config.frameQueueMode = ORV_QueueModeDropOldest;

    try {
        // Declared first in the block, so it is destroyed last: info and the current frame are
        // released before the handle closes.
        vx::Device device(config);
        auto info = device.info();
        std::printf("camera 0x%04X, serial %u, product %s, firmware %u.%u.%u\n", unsigned(info->deviceType),
                    unsigned(info->serialNumber), info->productOrderNumber ? info->productOrderNumber : "?",
                    unsigned(info->firmwareVersionMajor), unsigned(info->firmwareVersionMinor),
                    unsigned(info->firmwareVersionPatch));
        std::printf("integration time %u us, frame rate %.1f fps\n", unsigned(device.integrationTime()),
                    double(device.frameRate()));
        for (int n = 0; n < frames; ++n) {
            vx::FramePtr frame = device.frame(2000);  // freed at the end of the iteration
            vx::Image depth, amplitude;
            if (!vx::image(frame, ORVgetDistances, depth) || depth.format != ORV_DataFormatUInt16) {
                std::printf("frame %u without a 16-bit distance channel\n", unsigned(frame->frameCounter));
                continue;
            }
            // Both start at the opposite extreme so the first nonzero pixel replaces them: 0,
            // 1200, 900 ends with lo 900 and hi 1200.
            unsigned lo = 0xFFFF, hi = 0;
            for (unsigned r = 0; r < depth.height; ++r)
                for (unsigned c = 0; c < depth.width; ++c) {
                    const unsigned d = depth.at16(r, c);
                    if (d == 0) continue;  // no return
                    lo = std::min(lo, d), hi = std::max(hi, d);
                }
            std::printf("frame %u: %ux%u distances %u..%u", unsigned(frame->frameCounter), depth.width, depth.height,
                        lo, hi);
            // Amplitude is optional: without a 16-bit channel the line simply ends after the
            // distances.
            if (vx::image(frame, ORVgetAmplitudes, amplitude) && amplitude.format == ORV_DataFormatUInt16)
                std::printf(", amplitude at the centre %u", amplitude.at16(amplitude.height / 2, amplitude.width / 2));
            std::printf("\n");
        }
    } catch (const vx::Error &e) {
        // Unwinding has already freed the frame and closed the device by the time this prints.
        std::fprintf(stderr, "queue_client: %s\n", e.what());
        return 1;
    }
    return 0;
}
