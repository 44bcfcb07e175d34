// A simulated USB bulk camera on the simulated USB bus, and the control
// functions of bulksim.h. It speaks the Ethernet control protocol from its own
// code: requests arrive on 0x06 as a byte stream (a 64-byte big-endian header
// with a CRC-16 over bytes 2..61, then the payload its length announces), and
// answers leave on 0x88 (the request's identifying bytes echoed, a status, a
// payload with its CRC-32 unless the request asked for none). Frame blocks
// come from the Ethernet simulator's renderer, one per read of 0x82.
#include "bulksim.h"
#include "bus.h"

#include "ethcam/ethcam.h"

#include <velmarix/checksum.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

namespace velmarix::simusb {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 64;
constexpr uint8_t kPreamble0 = 0xA1, kPreamble1 = 0xEC, kVersion = 3;
// Largest request payload the camera takes (a write of every register).
constexpr uint32_t kMaxRequestPayload = 2 * 65536;
// Waits of a read are cut into slices so that an unplugged camera ends them.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);
constexpr auto kNvmBusy = std::chrono::milliseconds(300);

enum : uint8_t { kRead = 3, kWrite = 4, kReset = 7, kKeepAlive = 254 };
enum : uint8_t {
    kOk = 0,
    kIllegalRead = 15,
    kIllegalWrite = 16,
    kRegisterEnd = 17,
    kLengthExceedsMax = 250,
    kHeaderCrc = 251,
    kDataCrc = 252,
    kLengthZero = 253,
    kLengthNotZero = 254,
    kUnknownCommand = 255,
};

uint16_t get16be(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32be(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void put16be(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32be(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

bool readOnly(unsigned a) {
    return a == 1 || a == 3 || a == 6 || a == 8 || a == 12 || a == 13 || a == 52 || a == 64 || a == 65 ||
           a == 465 || (a >= 577 && a <= 579) || (a >= 1392 && a <= 1394);
}
bool writeOnly(unsigned a) { return a == 34 || a == 51; }

sim::EthCameraOptions cameraOptions(uint16_t deviceType, uint32_t serial) {
    sim::EthCameraOptions o;
    o.udpControl.reset();
    o.tcpControl.reset();
    o.deviceType = deviceType;
    o.serialNumber = serial;
    o.pon[0] = o.pon[1] = o.pon[2] = 0;
    // The lens model stays in flash as in the Ethernet camera (the colour
    // image is rendered through it); the bulk transport has no flash reads,
    // so a host takes it from bulksim_flash_record.
    o.lensRecords = true;
    return o;
}

class BulkCamera final : public SimDevice {
public:
    static constexpr EndpointSpec kEndpoints[3] = {{0x06, 512}, {0x88, 512}, {0x82, 512}};

    BulkCamera(uint16_t deviceType, uint32_t serial)
        : SimDevice(0x7E31, 0x0B52, kEndpoints), camera(cameraOptions(deviceType, serial)) {}

    int bulkWrite(int ep, std::span<const uint8_t> data, int) override {
        if (ep != 0x06) return -EINVAL;
        outSizes.push_back(long(data.size()));
        input_.insert(input_.end(), data.begin(), data.end());
        while (takeRequest()) {
        }
        if (!answers_.empty()) ready_.notify_all();
        return int(data.size());
    }

    int bulkRead(int ep, std::span<uint8_t> buffer, int timeoutMs) override {
        // Called with `mutex` held; waits give it up so that the host can
        // send requests meanwhile.
        std::unique_lock lock(mutex, std::adopt_lock);
        int r = -EINVAL;
        if (ep == 0x88) r = readAnswer(lock, buffer, timeoutMs);
        else if (ep == 0x82) r = readFrame(lock, buffer, timeoutMs);
        lock.release();
        return r;
    }

    int reset() override {
        input_.clear();
        answers_.clear();
        nextFrame_.reset();
        return 0;
    }

    sim::EthCamera camera; // the register file and the frame renderer; never started
    std::optional<uint16_t> guard;
    int corruptAnswers = 0;
    std::map<int, long> requests;
    std::vector<long> outSizes;
    long framesSent = 0;

private:
    // Waits (giving up the device mutex) until `ready` holds, the deadline
    // passes or the camera is unplugged. 0 ms waits without limit. `wakeAt`
    // (may be null) is a time at which `ready` may turn true by itself.
    template <class Ready>
    bool waitFor(std::unique_lock<std::mutex> &lock, int timeoutMs, Ready ready,
                 const std::optional<Clock::time_point> *wakeAt = nullptr) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!ready()) {
            if (!present) return false;
            auto until = Clock::now() + kWaitSlice;
            if (timeoutMs > 0) {
                if (Clock::now() >= deadline) return false;
                until = std::min(until, deadline);
            }
            if (wakeAt && *wakeAt) until = std::min(until, **wakeAt);
            ready_.wait_until(lock, until);
        }
        return true;
    }

    int readAnswer(std::unique_lock<std::mutex> &lock, std::span<uint8_t> buffer, int timeoutMs) {
        if (!waitFor(lock, timeoutMs, [&] { return !answers_.empty(); })) return present ? -ETIMEDOUT : -ENODEV;
        const size_t n = std::min(answers_.size(), buffer.size());
        std::copy_n(answers_.begin(), n, buffer.begin());
        answers_.erase(answers_.begin(), answers_.begin() + long(n));
        return int(n);
    }

    int readFrame(std::unique_lock<std::mutex> &lock, std::span<uint8_t> buffer, int timeoutMs) {
        auto due = [&] {
            const uint16_t fps = camera.readRegister(10);
            if (fps == 0) {
                nextFrame_.reset();
                return false;
            }
            if (!nextFrame_) nextFrame_ = Clock::now();
            return Clock::now() >= *nextFrame_;
        };
        if (!waitFor(lock, timeoutMs, due, &nextFrame_)) return present ? -ETIMEDOUT : -ENODEV;
        const uint16_t fps = camera.readRegister(10);
        *nextFrame_ = std::max(*nextFrame_ + std::chrono::microseconds(1000000 / fps),
                               Clock::now() - std::chrono::seconds(1));
        const auto mode = uint8_t((camera.readRegister(4) >> 3) & 0xFF);
        const auto counter = uint16_t(framesSent);
        // Rendering takes a while: not under the device mutex.
        lock.unlock();
        std::vector<uint8_t> block = camera.makeFrameBlock(mode);
        lock.lock();
        if (block.size() < kHeader) return -EIO;
        uint8_t *hd = block.data();
        put16be(hd + 16, counter);
        // 0xFFFF is never taken as a checksum: vary a free byte until it is not.
        for (uint8_t spare = 0;; ++spare) {
            hd[9] = spare;
            const uint16_t crc = crc16_ccitt(hd + 2, 60);
            if (crc != 0xFFFF) {
                put16be(hd + 62, crc);
                break;
            }
        }
        if (block.size() > buffer.size()) return -EOVERFLOW;
        std::copy(block.begin(), block.end(), buffer.begin());
        ++framesSent;
        return int(block.size());
    }

    void answer(const uint8_t *request, uint8_t status, const std::vector<uint8_t> &payload = {}) {
        uint8_t h[kHeader] = {};
        std::memcpy(h, request, 5);
        std::memcpy(h + 12, request + 12, 4);
        h[5] = status;
        const bool noCrc = (get16be(request + 6) & 1) != 0;
        put16be(h + 6, noCrc ? 1 : 0);
        put32be(h + 8, uint32_t(payload.size()));
        if (!noCrc && !payload.empty()) put32be(h + 58, CRC32ccitt(payload.data(), int(payload.size())));
        uint16_t crc = crc16_ccitt(h + 2, 60);
        if (corruptAnswers > 0) {
            --corruptAnswers;
            crc = uint16_t(crc ^ 0x5A5A);
        }
        put16be(h + 62, crc);
        answers_.insert(answers_.end(), h, h + kHeader);
        answers_.insert(answers_.end(), payload.begin(), payload.end());
    }

    // Takes one complete request from the input, if there is one.
    bool takeRequest() {
        // Bytes that cannot start a request are dropped up to the next preamble.
        while (!input_.empty() && input_.front() != kPreamble0) input_.pop_front();
        if (input_.size() < kHeader) return false;
        uint8_t h[kHeader];
        std::copy_n(input_.begin(), kHeader, h);
        if (h[1] != kPreamble1 || h[2] != kVersion) {
            input_.pop_front();
            return true;
        }
        if (crc16_ccitt(h + 2, 60) != get16be(h + 62)) {
            input_.erase(input_.begin(), input_.begin() + kHeader);
            answer(h, kHeaderCrc);
            return true;
        }
        const uint8_t command = h[3];
        const uint32_t length = get32be(h + 8);
        const bool carriesPayload = command == kWrite;
        if (carriesPayload && length > kMaxRequestPayload) {
            input_.erase(input_.begin(), input_.begin() + kHeader);
            answer(h, kLengthExceedsMax);
            return true;
        }
        const size_t total = kHeader + (carriesPayload ? length : 0);
        if (input_.size() < total) return false;
        std::vector<uint8_t> payload(input_.begin() + kHeader, input_.begin() + long(total));
        input_.erase(input_.begin(), input_.begin() + long(total));
        ++requests[command];
        handle(h, command, length, payload);
        return true;
    }

    void handle(const uint8_t *h, uint8_t command, uint32_t length, const std::vector<uint8_t> &payload) {
        const unsigned address = get16be(h + 12);
        switch (command) {
        case kRead: {
            if (length == 0) return answer(h, kLengthZero);
            if (length % 2) return answer(h, kLengthExceedsMax);
            const unsigned n = length / 2;
            if (address + n > 0x10000) return answer(h, kRegisterEnd);
            std::vector<uint8_t> values(length);
            for (unsigned i = 0; i < n; ++i) {
                if (writeOnly(address + i)) return answer(h, kIllegalRead);
                put16be(&values[2 * i], registerValue(address + i));
            }
            return answer(h, kOk, values);
        }
        case kWrite: {
            if (length == 0) return answer(h, kLengthZero);
            if (length % 2) return answer(h, kLengthExceedsMax);
            if ((get16be(h + 6) & 1) == 0 && CRC32ccitt(payload.data(), int(payload.size())) != get32be(h + 58))
                return answer(h, kDataCrc);
            const unsigned n = length / 2;
            if (address + n > 0x10000) return answer(h, kRegisterEnd);
            for (unsigned i = 0; i < n; ++i)
                if (readOnly(address + i)) return answer(h, kIllegalWrite);
            for (unsigned i = 0; i < n; ++i) writeValue(address + i, get16be(&payload[2 * i]));
            return answer(h, kOk);
        }
        case kReset:
        case kKeepAlive:
            return answer(h, length == 0 ? kOk : kLengthNotZero);
        default:
            return answer(h, kUnknownCommand);
        }
    }

    uint16_t registerValue(unsigned a) {
        if (a == 52 && nvmDone_ && Clock::now() >= *nvmDone_) {
            nvmDone_.reset();
            camera.writeRegister(52, 1);
        }
        return camera.readRegister(uint16_t(a));
    }

    void writeValue(unsigned a, uint16_t v) {
        if (a == 34) {
            guardArmed_ = !guard || *guard == v;
            return;
        }
        if (a == 51) {
            const bool armed = guardArmed_;
            guardArmed_ = false;
            if (!armed) return camera.writeRegister(52, 2);
            if (v != 22166 && v != 5026) return camera.writeRegister(52, 3);
            camera.writeRegister(52, 0);
            nvmDone_ = Clock::now() + kNvmBusy;
            return;
        }
        camera.writeRegister(uint16_t(a), v);
    }

    std::deque<uint8_t> input_;
    std::deque<uint8_t> answers_;
    std::condition_variable ready_;
    std::optional<Clock::time_point> nextFrame_;
    std::optional<Clock::time_point> nvmDone_;
    bool guardArmed_ = false;
};

template <class F> int onCamera(int id, F &&f) { return withDevice<BulkCamera>(id, f) ? 0 : -1; }

} // namespace

} // namespace velmarix::simusb

using namespace velmarix::simusb;

#define SIM_EXPORT __attribute__((visibility("default")))

extern "C" {

SIM_EXPORT int bulksim_add_camera(uint16_t deviceType, uint32_t serialNumber) {
    return addDevice(std::make_shared<BulkCamera>(deviceType, serialNumber));
}

SIM_EXPORT int bulksim_set_register(int id, unsigned address, uint16_t value) {
    if (address > 0xFFFF) return -1;
    return onCamera(id, [&](BulkCamera &c) { c.camera.writeRegister(uint16_t(address), value); });
}

SIM_EXPORT int bulksim_get_register(int id, unsigned address, uint16_t *value) {
    if (address > 0xFFFF || !value) return -1;
    return onCamera(id, [&](BulkCamera &c) { *value = c.camera.readRegister(uint16_t(address)); });
}

SIM_EXPORT int bulksim_require_guard(int id, int32_t guard) {
    return onCamera(id, [&](BulkCamera &c) {
        if (guard < 0) c.guard.reset();
        else c.guard = uint16_t(guard);
    });
}

SIM_EXPORT int bulksim_corrupt_answers(int id, int count) {
    return onCamera(id, [&](BulkCamera &c) { c.corruptAnswers = std::max(0, count); });
}

SIM_EXPORT long bulksim_requests(int id, int command) {
    long n = -1;
    onCamera(id, [&](BulkCamera &c) {
        n = 0;
        for (const auto &[cmd, count] : c.requests)
            if (command < 0 || cmd == command) n += count;
    });
    return n;
}

SIM_EXPORT long bulksim_out_transfers(int id) {
    long n = -1;
    onCamera(id, [&](BulkCamera &c) { n = long(c.outSizes.size()); });
    return n;
}

SIM_EXPORT long bulksim_out_transfer_size(int id, long index) {
    long n = -1;
    onCamera(id, [&](BulkCamera &c) {
        if (index >= 0 && size_t(index) < c.outSizes.size()) n = c.outSizes[size_t(index)];
    });
    return n;
}

SIM_EXPORT long bulksim_flash_record(int id, uint8_t updateCommand, uint8_t *out, unsigned long outLen) {
    long n = -1;
    onCamera(id, [&](BulkCamera &c) {
        const std::vector<uint8_t> record = c.camera.flashContent(updateCommand);
        n = long(record.size());
        if (out && record.size() <= outLen) std::copy(record.begin(), record.end(), out);
    });
    return n;
}

SIM_EXPORT long bulksim_frames_sent(int id) {
    long n = -1;
    onCamera(id, [&](BulkCamera &c) { n = c.framesSent; });
    return n;
}

} // extern "C"

namespace {

// A program that only preloads the simulated bus (the velmarix tool, say) can
// still find bulk cameras on it: VELMARIX_SIM_USB_BULK=N puts N of them there
// (device type 0x5A79, serial numbers 1..N) when the library loads.
__attribute__((constructor)) void addCamerasFromEnvironment() {
    const char *count = std::getenv("VELMARIX_SIM_USB_BULK");
    if (!count) return;
    const long n = std::strtol(count, nullptr, 10);
    for (long i = 1; i <= n && i <= 16; ++i) bulksim_add_camera(0x5A79, uint32_t(i));
}

} // namespace
