// A simulated K40 camera on the simulated USB bus, and the control functions of
// k40sim.h. It answers command blocks on 0x06 with 4-byte answers on 0x88 and
// frame data on 0x82:
//   block: length (LE32, block plus payload), class (0x10 flash, 0x20 register
//   read, 0x30 register write, 0x40 frame read), 0, count, address or flash
//   sub-command, and for 12-byte blocks a big-endian argument;
//   answer: byte 1 is the status, 0 accepted.
// Raw frames are 1..4 sub-images of a 512-byte header (128 big-endian words)
// and 160x120 little-endian 16-bit pixels, each row stored mirrored. They are
// rendered from the same kind of scene as the Ethernet camera: a wall tilting
// towards the camera at the bottom and a sphere circling before it.
#include "bus.h"
#include "k40sim.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>

namespace velmarix::simusb {

namespace {

// Simulates a camera whose state is a bank of 256 registers, a flash log and a frame counter. A
// write on the command endpoint is parsed and carried out at once, leaving its answers in a queue
// and, for a frame request, a rendered frame in a buffer; later reads only drain the two. Frames
// are ray-cast from a moving scene whose time follows the frame counter, so the true distance for
// a given frame can be computed again afterwards. The exported functions reach the camera by id
// under its mutex, or the bus-level state under the bus lock.
constexpr int kW = 160, kH = 120;
// One sub-image is 512 header bytes plus 160 x 120 x 2 pixel bytes: 512 + 38400 = 38912.
constexpr size_t kSubImage = 38912, kHeaderBytes = 512;
constexpr double kHalfLight = 299792458.0 / 2.0; // m/s
constexpr double kPi = 3.14159265358979323846;
// Turns frame numbers into scene time and time stamps: frame 90 shows the scene at 2 s. Actual
// delivery speed is set separately by pacingFps.
constexpr double kFps = 45.0;

// Sub-image type codes, as written to header word 13 and accepted by k40sim_set_subimages.
enum : uint8_t { kDistance = 1, kAmplitude = 2, kIntensity = 3, kFlags = 4, kRawPhase = 5 };

void put32be(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t get32be(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint32_t get32le(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Viewing rays of the camera's lens: a pinhole with radial and tangential
// distortion, undistorted by fixed-point iteration. Unit vectors, row-major.
struct Rays {
    std::array<std::array<double, 3>, kW * kH> dir{};
    Rays() {
        const double fx = 104.11905, fy = 103.58801, cx = 77.050613, cy = 59.439195;
        const double k1 = -0.2226095, k2 = 0.0630225, p1 = 0.0028651227, p2 = 0.0014459962;
        for (int r = 0; r < kH; ++r) {
            for (int c = 0; c < kW; ++c) {
                const double x0 = (c - cx) / fx, y0 = (r - cy) / fy;
                double x = x0, y = y0;
                // Each round evaluates the distortion at the current estimate and removes it from
                // the measured point, starting from the distorted point itself.
                for (int i = 0; i < 5; ++i) {
                    const double q = x * x + y * y;
                    const double s = 1 / (1 + k1 * q + k2 * q * q);
                    const double ex = 2 * p1 * x * y + p2 * (q + 2 * x * x);
                    const double ey = p1 * (q + 2 * y * y) + 2 * p2 * x * y;
                    x = (x0 - ex) * s;
                    y = (y0 - ey) * s;
                }
                // Normalising makes the ray parameter a length, so Scene::cast returns millimetres
                // along the ray rather than depth along z.
                const double l = std::sqrt(x * x + y * y + 1);
                dir[size_t(r * kW + c)] = {x / l, y / l, 1 / l};
            }
        }
    }
};
const Rays &rays() {
    // Built once on first use and then shared by all cameras; the initialisation of a local static
    // is thread-safe.
    static const Rays r;
    return r;
}

// What a ray meets: shade is the cosine between ray and surface normal, albedo the reflectivity.
// Both scale the amplitude.
struct Hit {
    double s = 0; // mm along the ray; 0: nothing
    double shade = 0, albedo = 0;
};

// Camera coordinates in mm: x right, y down, z forward.
struct Scene {
    double cx, cy, cz, r = 350;
    // Places the sphere for time t in seconds. The sideways swing repeats every 4 s and the depth
    // every 8 s; at t = 0 the centre is at (0, 150, 1800).
    explicit Scene(double t) {
        const double w = 2 * kPi / 4.0;
        cx = 500 * std::sin(w * t);
        cy = 150 * std::cos(0.7 * w * t);
        cz = 1800 + 200 * std::sin(0.5 * w * t);
    }
    Hit cast(const std::array<double, 3> &d) const {
        Hit h;
        // For a unit ray the sphere equation is s² - 2bs + c = 0, with roots b ± sqrt(b² - c).
        // Straight ahead at t = 0, b = 1800 and c = 3140000, so disc = 100000 and the near root is
        // 1800 - 316 = 1484 mm.
        const double b = d[0] * cx + d[1] * cy + d[2] * cz;
        const double c = cx * cx + cy * cy + cz * cz - r * r;
        const double disc = b * b - c;
        if (disc >= 0) {
            const double s = b - std::sqrt(disc);
            // A hit behind the camera is dropped and the ray goes on to the wall test.
            if (s > 0) {
                const double nx = (s * d[0] - cx) / r, ny = (s * d[1] - cy) / r, nz = (s * d[2] - cz) / r;
                h.s = s;
                h.shade = std::fabs(nx * d[0] + ny * d[1] + nz * d[2]);
                h.albedo = 1.0;
                return h;
            }
        }
        const double den = d[2] + 0.4 * d[1]; // wall z = 2800 - 0.4 y
        // Rays nearly parallel to the wall or pointing away from it hit nothing, which also keeps
        // the division well away from zero. Straight ahead den is 1 and s is 2800 mm.
        if (den > 0.05) {
            const double s = 2800 / den;
            // Farther wall points count as no hit, so frames can contain pixels without a
            // distance.
            if (s < 9000) {
                h.s = s;
                h.shade = std::fabs((0.4 * d[1] + d[2]) / std::sqrt(1.16));
                // A chequerboard of 250 mm squares in x and y. The parity also works for negative
                // indices: x = 300, y = -100 gives 1 + (-1) = 0, a bright square.
                const bool dark = (int(std::floor(s * d[0] / 250)) + int(std::floor(s * d[1] / 250))) & 1;
                h.albedo = dark ? 0.55 : 0.9;
            }
        }
        return h;
    }
};

struct FlashEvent {
    k40sim_flash_event e{};
    std::vector<uint8_t> payload;
};

// Registers the camera answers but does not let a client write.
bool readOnly(unsigned a) { return a == 0 || a == 1 || a == 2 || a == 3 || a == 56; }

// The camera behind one bus id. bulkWrite takes commands and flash payloads, bulkRead hands out
// what they produced. The public members are knobs and counters for the exported functions, which
// must access them under the device mutex.
class K40Camera final : public SimDevice {
public:
    static constexpr EndpointSpec kEndpoints[3] = {{0x06, 512}, {0x88, 512}, {0x82, 512}};

    K40Camera(uint32_t productCode, uint32_t serial, uint32_t dateCode) : SimDevice(0x7E31, 0x0B51, kEndpoints) {
        defaults_.fill(0);
        defaults_[0] = 0x4B343000;
        // Product code in the upper 12 bits, serial number in the lower 20: 0x123 and 0x45678 give
        // 0x12345678.
        defaults_[1] = (productCode & 0xFFF) << 20 | (serial & 0xFFFFF);
        defaults_[2] = dateCode;
        defaults_[11] = 1;
        defaults_[15] = 0x008001C0; // distance, amplitude, flags
        defaults_[56] = 2u << 11 | 1u << 6 | 3u; // 2.1.3
        defaults_[118] = 20000000;
        defaults_[127] = 45;
        // Twelve register groups, ten addresses apart, from 129 and 130 up to 239 and 240. Frames
        // are rendered from the first group only.
        for (unsigned s = 0; s < 12; ++s) {
            defaults_[129 + 10 * s] = 1000;
            defaults_[130 + 10 * s] = 20000000;
        }
        defaults_[131] = 5555; // 45 frames per second in 4 us steps
        regs_ = defaults_;
        // Register 3 is derived from the image types and is still 0 in defaults_, so it has to be
        // computed after every copy of the defaults.
        updateSubImages();
    }

    int bulkWrite(int ep, std::span<const uint8_t> data, int) override {
        if (ep != 0x06) return -EINVAL;
        ++outTransfers;
        // While a payload is due, the next transfer is taken whole as that payload, even if it
        // looks like a command block.
        if (pendingPayload_) {
            // Target 5 with 100 bytes is held as 0x500000064: the shift yields 5, the narrowing
            // cast 100.
            const auto target = uint8_t(*pendingPayload_ >> 32);
            const auto expected = uint32_t(*pendingPayload_);
            // Cleared before the checks, so after a payload of the wrong length the next transfer
            // is read as a command again.
            pendingPayload_.reset();
            // The last log entry is the matching 0x13 event, because no command can be processed
            // between the announcement and its payload.
            FlashEvent &ev = flashLog.back();
            ev.payload.assign(data.begin(), data.end());
            ev.e.payloadLength = uint32_t(data.size());
            uint8_t status = flashStatusFor(0x13);
            if (status == 0 && data.size() != expected) status = 1;
            ev.e.status = status;
            // Only an accepted payload becomes available to sub-command 0x14; the log keeps its
            // own copy either way.
            if (status == 0) transferred_[target] = ev.payload;
            answer(status);
            return int(data.size());
        }
        command(data);
        // A refused block still counts as fully transferred. The refusal is seen only in the
        // answer read from 0x88.
        return int(data.size());
    }

    int bulkRead(int ep, std::span<uint8_t> buffer, int timeoutMs) override {
        if (ep == 0x88) {
            // An empty queue fails immediately instead of waiting out the time-out, since answers
            // are created only by earlier writes.
            if (answers_.empty()) return zeroReads ? 0 : -ETIMEDOUT;
            std::vector<uint8_t> a = std::move(answers_.front());
            answers_.pop_front();
            // Each read consumes one whole answer. What does not fit into the buffer is lost, not
            // kept for the next read.
            const size_t n = std::min(a.size(), buffer.size());
            std::memcpy(buffer.data(), a.data(), n);
            return int(n);
        }
        if (ep == 0x82) {
            // Frame data exists only after a frame-read command, and a fully read frame is not
            // delivered twice.
            if (framePos_ >= frame_.size()) return zeroReads ? 0 : -ETIMEDOUT;
            // Only the read that starts a frame waits; the remaining pieces follow without delay.
            if (framePos_ == 0 && pacingFps > 0) {
                // A paced camera delivers a frame no earlier than its time.
                const auto now = std::chrono::steady_clock::now();
                if (frameDue_ > now) {
                    const auto limit = now + std::chrono::milliseconds(std::max(timeoutMs, 0));
                    // With the frame due in 60 ms and a time-out of 20 ms, this sleeps 20 ms and
                    // fails. The read position stays at 0, so a retry can still fetch the frame. A
                    // time-out of 0 waits until the frame is due.
                    if (timeoutMs > 0 && frameDue_ > limit) {
                        std::this_thread::sleep_until(limit);
                        return -ETIMEDOUT;
                    }
                    std::this_thread::sleep_until(frameDue_);
                }
            }
            const size_t n = std::min(frame_.size() - framePos_, buffer.size());
            std::memcpy(buffer.data(), frame_.data() + framePos_, n);
            framePos_ += n;
            return int(n);
        }
        return -EINVAL;
    }

    // Drops whatever is in transit: queued answers, unread frame data and an awaited payload.
    // Registers, the unlock state, stored payloads and counters survive.
    int reset() override {
        answers_.clear();
        frame_.clear();
        framePos_ = 0;
        pendingPayload_.reset();
        return 0;
    }

    // Derives the list of sub-images and the frame size in register 3. It has to run after every
    // change of register 15 or of forcedTypes_, or the announced size would no longer match the
    // rendered frames.
    void updateSubImages() {
        if (!forcedTypes_.empty()) {
            types_ = forcedTypes_;
        } else {
            const uint32_t v = regs_[15];
            types_.clear();
            // All eight masked bits set select four raw phase images and override the single-image
            // bits below.
            if ((v & 0x1FE00000) == 0x1FE00000) {
                types_ = {kRawPhase, kRawPhase, kRawPhase, kRawPhase};
            } else {
                // The order of these tests is the order of the sub-images in the frame. The
                // default 0x008001C0 gives distance, amplitude and flags.
                if (v & 0x20) types_.push_back(kIntensity);
                if (v & 0x40) types_.push_back(kDistance);
                if (v & 0x80) types_.push_back(kAmplitude);
                if (v & 0x100) types_.push_back(kFlags);
                if (types_.empty()) types_.push_back(kDistance);
                if (types_.size() > 4) types_.resize(4);
            }
        }
        // Three sub-images give 3 x 38912 = 116736 bytes.
        regs_[3] = uint32_t(types_.size() * kSubImage);
    }

    // Casts the same ray at the same scene time as render() for a frame with this counter, so it
    // matches the rendered pixel before wrapping and rounding. Metres along the ray; 0 outside the
    // image or where nothing is hit.
    double trueDistance(uint32_t counter, int row, int col) const {
        if (row < 0 || row >= kH || col < 0 || col >= kW) return 0;
        return Scene(sceneTime(counter)).cast(rays().dir[size_t(row * kW + col)]).s / 1000.0;
    }

    std::array<uint32_t, 256> regs_{};
    std::array<uint32_t, 256> defaults_{};
    std::vector<uint8_t> forcedTypes_;
    // Scene time in seconds for every frame; a negative value lets time follow the frame counter.
    double frozenTime = -1;
    // Knobs.
    long frameLimit = -1;
    std::map<int, int> registerStatus; // -1: every address
    int valueLength = 4;
    int frameStatus = 0;
    std::map<int, int> flashStatus;
    // 0 accepts any non-zero unlock word.
    uint32_t requiredUnlock = 0;
    bool zeroReads = false;
    double pacingFps = 0; // frames per second; 0: a frame as soon as it is asked for
    // Observation.
    long outTransfers = 0;
    long deviceResets = 0;
    bool unlocked = false;
    uint32_t lastUnlock = 0;
    std::vector<FlashEvent> flashLog;
    // Contents by target, filled by sub-command 0x14.
    std::map<uint8_t, std::vector<uint8_t>> programmed;

    // Clears the injected faults only. Pacing, the required unlock word, the frozen scene and
    // forced image types stay set.
    void forgetFaults() override {
        frameLimit = -1;
        registerStatus.clear();
        valueLength = 4;
        frameStatus = 0;
        flashStatus.clear();
        zeroReads = false;
    }

private:
    void answer(uint8_t status) { answers_.push_back({0, status, 0, 0}); }

    uint8_t flashStatusFor(int sub) const {
        auto it = flashStatus.find(sub);
        return it == flashStatus.end() ? 0 : uint8_t(it->second);
    }

    uint8_t registerStatusFor(unsigned address) const {
        // An entry for the exact address wins over the one for every address.
        auto it = registerStatus.find(int(address));
        if (it == registerStatus.end()) it = registerStatus.find(-1);
        return it == registerStatus.end() ? 0 : uint8_t(it->second);
    }

    double sceneTime(uint32_t counter) const { return frozenTime >= 0 ? frozenTime : counter / kFps; }

    void command(std::span<const uint8_t> b) {
        // Only the two block sizes are parsed, which keeps the fixed offsets below within the
        // data.
        if (b.size() != 8 && b.size() != 12) {
            answer(0xFF);
            return;
        }
        // The two numbers differ in byte order: the length is little-endian, the argument
        // big-endian.
        const uint32_t length = get32le(b.data());
        const uint8_t cls = b[4], count = b[6], sub = b[7];
        const uint32_t arg = b.size() == 12 ? get32be(b.data() + 8) : 0;
        switch (cls) {
        case 0x40:
            if (b.size() != 8 || length != 8) return answer(0xFF);
            frameRead();
            return;
        case 0x20: {
            if (b.size() != 8 || length != 8 || count != 1) return answer(0xFF);
            const uint8_t status = registerStatusFor(sub);
            // The value follows as a second answer even when the status reports an error, so a
            // host has to read twice in either case.
            answer(status);
            std::vector<uint8_t> v(4);
            put32be(v.data(), regs_[sub]);
            // valueLength shortens the value to simulate a truncated answer.
            v.resize(size_t(std::clamp(valueLength, 0, 4)));
            answers_.push_back(std::move(v));
            return;
        }
        case 0x30: {
            if (b.size() != 12 || length != 12 || count != 1) return answer(0xFF);
            uint8_t status = registerStatusFor(sub);
            // An injected status takes precedence over the read-only refusal, and any non-zero
            // status leaves the register unchanged.
            if (status == 0 && readOnly(sub)) status = 16;
            if (status == 0) writeRegister(sub, arg);
            answer(status);
            // Writes are also answered twice: the status, then a block of zeros.
            answers_.push_back({0, 0, 0, 0});
            return;
        }
        case 0x10:
            if (b.size() != 12) return answer(0xFF);
            flash(sub, arg, length);
            return;
        default:
            answer(0xFF);
        }
    }

    void writeRegister(unsigned a, uint32_t v) {
        // Register 54 acts as a command register. The two words below are carried out and not
        // stored; other values are stored like in any register.
        if (a == 54) {
            if (v == 0xF0000000u) {
                ++deviceResets;
                return;
            }
            if (v == 0x0F000000u) {
                // The identity is kept because flash sub-command 0x01 may have changed the serial
                // number, which the defaults do not know.
                const uint32_t identity = regs_[1];
                regs_ = defaults_;
                regs_[1] = identity;
                updateSubImages();
                return;
            }
        }
        regs_[a] = v;
        if (a == 15) updateSubImages();
        // The value is copied to all twelve groups, where rendering picks it up from register 130.
        if (a == 118)
            for (unsigned s = 0; s < 12; ++s) regs_[130 + 10 * s] = v;
    }

    // Handles one flash command and logs it, accepted or not. An injected status skips the action
    // but is still logged and answered.
    void flash(uint8_t sub, uint32_t arg, uint32_t length) {
        FlashEvent ev;
        ev.e.subCommand = sub;
        ev.e.argument = arg;
        ev.e.lengthField = length;
        uint8_t status = flashStatusFor(sub);
        if (sub == 0x13) {
            flashLog.push_back(std::move(ev));
            // The length field includes the 12-byte block. Anything smaller would wrap in the
            // unsigned subtraction below; 268 announces a payload of 256 bytes.
            if (length < 12) {
                flashLog.back().e.status = 1;
                return answer(1);
            }
            // The answer follows the payload.
            pendingPayload_ = uint64_t(arg & 0xFF) << 32 | (length - 12);
            return;
        }
        if (status == 0) {
            switch (sub) {
            case 0x15:
                // Argument 0 locks the flash again. A wrong word is refused but leaves the current
                // lock state as it was.
                if (arg == 0) {
                    unlocked = false;
                } else if (requiredUnlock != 0 && arg != requiredUnlock) {
                    status = 1;
                } else {
                    unlocked = true;
                    lastUnlock = arg;
                }
                break;
            case 0x14: {
                // Programming needs the flash unlocked and a payload transferred for the target.
                // Target 1 needs no payload and is recorded as empty.
                const auto target = uint8_t(arg);
                if (!unlocked) {
                    status = 1;
                } else if (target == 1) {
                    programmed[1] = {};
                } else if (auto it = transferred_.find(target); it != transferred_.end()) {
                    // The payload is used up, so programming the same target again requires a new
                    // transfer.
                    programmed[target] = std::move(it->second);
                    transferred_.erase(it);
                } else {
                    status = 1;
                }
                break;
            }
            case 0x01:
                if (!unlocked) status = 1;
                else regs_[1] = (regs_[1] & 0xFFF00000u) | (arg & 0xFFFFF);
                break;
            default:
                status = 1;
            }
        }
        ev.e.status = status;
        flashLog.push_back(std::move(ev));
        answer(status);
    }

    void frameRead() {
        // A refused request renders nothing and does not advance the counter; data left from an
        // earlier frame stays readable.
        if (frameStatus != 0) return answer(uint8_t(frameStatus));
        if (pacingFps > 0) {
            // Due times advance by one period from the previous due time, not from the request. At
            // 10 frames per second, a last due time 50 ms ago puts the next one 50 ms ahead; one
            // 300 ms ago makes the frame due now.
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / pacingFps));
            const auto now = std::chrono::steady_clock::now();
            // A camera read late starts its rhythm again instead of catching up.
            frameDue_ = frameDue_ + period < now ? now : frameDue_ + period;
        }
        // Rendering replaces any unread rest of the previous frame. The counter advances
        // afterwards, so the first frame carries number 0.
        render();
        ++frameCounter_;
        answer(0);
    }

    void render() {
        const size_t n = types_.size();
        // Zero-filled, so header words not set below read as 0.
        frame_.assign(n * kSubImage, 0);
        framePos_ = 0;
        const Scene scene(sceneTime(frameCounter_));
        // A zero register falls back to 20 MHz, which avoids dividing by zero in the next line.
        const double f = regs_[130] ? double(regs_[130]) : 20000000.0;
        // Distance at which the measurement wraps: 299792458 / 2 / 20000000 is about 7.49 m.
        const double range = kHalfLight / f; // m
        for (size_t i = 0; i < n; ++i) {
            uint8_t *sub = frame_.data() + i * kSubImage;
            put32be(sub + 4 * 2, regs_[2]);
            put32be(sub + 4 * 4, kH);
            put32be(sub + 4 * 5, kW);
            // Word 11 holds the counter modulo 256; word 106 carries it in full.
            put32be(sub + 4 * 11, uint32_t(frameCounter_ % 256));
            put32be(sub + 4 * 13, types_[i]);
            // Temperatures count in sixteenths of a degree: 42.5 x 16 = 680. Negative ones are
            // 13-bit two's complement, so -3.5 becomes 8192 - 56 = 8136.
            put32be(sub + 4 * 16, 680);                 // 42.5 C
            put32be(sub + 4 * 17, 608);                 // 38.0 C
            put32be(sub + 4 * 18, uint32_t(-56) & 0x1FFF); // -3.5 C
            put32be(sub + 4 * 97, regs_[129]);
            put32be(sub + 4 * 98, regs_[130]);
            put32be(sub + 4 * 106, frameCounter_);
            put32be(sub + 4 * 107, uint32_t(frameCounter_ * 1000.0 / kFps));
            // Number of raw phase images before this one, 0 to 3. Each step shifts the sampled
            // phase by 90 degrees.
            const int phaseIndex = int(std::count(types_.begin(), types_.begin() + long(i), kRawPhase));
            for (int r = 0; r < kH; ++r) {
                for (int c = 0; c < kW; ++c) {
                    const Hit h = scene.cast(rays().dir[size_t(r * kW + c)]);
                    const double d = h.s / 1000.0;
                    // Amplitude falls with the square of the distance and is capped at 4000. The
                    // wall straight ahead at 2.8 m, with albedo 0.9 and shade 0.93, gives about
                    // 96.
                    const double amp = d > 0 ? std::min(4000.0, 900.0 * h.albedo * h.shade / (d * d)) : 0;
                    uint16_t v = 0;
                    switch (types_[i]) {
                    // Full scale is one wrap range. At 20 MHz, 2.8 m becomes about 24483, while 8
                    // m wraps to 0.505 m and becomes about 4417. 0 also stands for no hit.
                    case kDistance: v = d > 0 ? uint16_t(std::lround(std::fmod(d, range) / range * 65535.0)) : 0; break;
                    case kAmplitude: v = uint16_t(std::lround(amp)); break;
                    // Adds a constant background of 200, so pixels without a hit are not zero
                    // here.
                    case kIntensity: v = uint16_t(std::lround(amp + 200)); break;
                    // 2 marks a pixel without a hit, 1 one with an amplitude below 50, 0 a good
                    // one.
                    case kFlags: v = d <= 0 ? 2 : amp < 50 ? 1 : 0; break;
                    default: {
                        const double phi = 2 * kPi * d / range + phaseIndex * kPi / 2;
                        // A cosine around 2048 whose swing is half the amplitude, kept within 12
                        // bits. Forced type codes other than the four above end up here as well.
                        v = uint16_t(std::lround(std::clamp(2048 + amp / 2 * std::cos(phi), 0.0, 4095.0)));
                    }
                    }
                    // Rows are stored mirrored: stored element j is column 159 - j.
                    uint8_t *p = sub + kHeaderBytes + 2 * size_t(r * kW + (kW - 1 - c));
                    p[0] = uint8_t(v);
                    p[1] = uint8_t(v >> 8);
                }
            }
        }
        // Cuts the frame short while register 3 still announces the full size, so the host runs
        // out of data. It takes effect with the next rendered frame.
        if (frameLimit >= 0 && size_t(frameLimit) < frame_.size()) frame_.resize(size_t(frameLimit));
    }

    std::deque<std::vector<uint8_t>> answers_;
    std::vector<uint8_t> frame_;
    size_t framePos_ = 0;
    uint32_t frameCounter_ = 0;
    std::vector<uint8_t> types_;
    std::optional<uint64_t> pendingPayload_; // target << 32 | payload length
    std::chrono::steady_clock::time_point frameDue_{};
    std::map<uint8_t, std::vector<uint8_t>> transferred_;
};

// Fails for an unknown id and also for a device of another kind, as the cast in withDevice then
// gives null. It waits for the device mutex, which a paced read holds while sleeping.
template <class F> int onCamera(int id, F &&f) { return withDevice<K40Camera>(id, f) ? 0 : -1; }

// Works for any kind of device, since it touches only the bus state of SimDevice.
template <class F> int onBus(int id, F &&f) { return busQuery(id, f) ? 0 : -1; }

} // namespace

} // namespace velmarix::simusb

using namespace velmarix::simusb;

#define SIM_EXPORT __attribute__((visibility("default")))

extern "C" {

SIM_EXPORT int k40sim_add_camera(uint32_t productCode, uint32_t serial, uint32_t firmwareDateCode) {
    return addDevice(std::make_shared<K40Camera>(productCode, serial, firmwareDateCode));
}

// Fails for a camera that is already unplugged, although its counters can still be queried.
SIM_EXPORT int k40sim_remove_camera(int id) { return removeDevice(id) ? 0 : -1; }

SIM_EXPORT void k40sim_remove_all(void) { removeAll(); }

SIM_EXPORT int k40sim_set_register(int id, unsigned address, uint32_t value) {
    if (address > 255) return -1;
    return onCamera(id, [&](K40Camera &c) {
        // Sets the value directly, without the read-only rule and without the actions that a
        // client's write to 54 or 118 sets off.
        c.regs_[address] = value;
        if (address == 15) c.updateSubImages();
    });
}

SIM_EXPORT int k40sim_get_register(int id, unsigned address, uint32_t *value) {
    if (address > 255 || !value) return -1;
    return onCamera(id, [&](K40Camera &c) { *value = c.regs_[address]; });
}

SIM_EXPORT int k40sim_set_subimages(int id, const uint32_t *types, int count) {
    if (count < 0 || count > 4 || (count > 0 && !types)) return -1;
    return onCamera(id, [&](K40Camera &c) {
        // A count of 0 leaves the list empty, which hands the choice back to register 15.
        c.forcedTypes_.assign(size_t(count), 0);
        for (int i = 0; i < count; ++i) c.forcedTypes_[size_t(i)] = uint8_t(types[i]);
        c.updateSubImages();
    });
}

SIM_EXPORT int k40sim_set_scene_time(int id, double seconds) {
    return onCamera(id, [&](K40Camera &c) { c.frozenTime = seconds; });
}

// An unknown id gives 0, the same as a pixel without a hit.
SIM_EXPORT double k40sim_true_distance(int id, uint32_t frameCounter, int row, int col) {
    double d = 0;
    onCamera(id, [&](K40Camera &c) { d = c.trueDistance(frameCounter, row, col); });
    return d;
}

SIM_EXPORT int k40sim_set_frame_limit(int id, long bytes) {
    return onCamera(id, [&](K40Camera &c) { c.frameLimit = bytes; });
}

SIM_EXPORT int k40sim_set_register_status(int id, int address, int status) {
    return onCamera(id, [&](K40Camera &c) {
        const int key = address < 0 ? -1 : address;
        // Status 0 removes the entry, after which the address follows the setting for every
        // address again, if there is one.
        if (status == 0) c.registerStatus.erase(key);
        else c.registerStatus[key] = status & 0xFF;
    });
}

SIM_EXPORT int k40sim_set_value_length(int id, int bytes) {
    return onCamera(id, [&](K40Camera &c) { c.valueLength = std::clamp(bytes, 0, 4); });
}

SIM_EXPORT int k40sim_set_zero_reads(int id, int on) {
    return onCamera(id, [&](K40Camera &c) { c.zeroReads = on != 0; });
}

SIM_EXPORT int k40sim_set_frame_pacing(int id, double fps) {
    // Written as a negated range test so that NaN is refused too.
    if (!(fps >= 0 && fps <= 1000)) return -1;
    return onCamera(id, [&](K40Camera &c) { c.pacingFps = fps; });
}

SIM_EXPORT int k40sim_set_frame_status(int id, int status) {
    return onCamera(id, [&](K40Camera &c) { c.frameStatus = status & 0xFF; });
}

SIM_EXPORT int k40sim_set_flash_status(int id, int subCommand, int status) {
    return onCamera(id, [&](K40Camera &c) {
        if (status == 0) c.flashStatus.erase(subCommand);
        else c.flashStatus[subCommand] = status & 0xFF;
    });
}

SIM_EXPORT int k40sim_vanish_after(int id, long transfers) {
    // Every negative value becomes -1, which switches the countdown off. Transfers on all
    // endpoints share the count.
    return onBus(id, [&](SimDevice &d) { d.vanishAfter = transfers < 0 ? -1 : transfers; });
}

SIM_EXPORT int k40sim_set_claimed_elsewhere(int id, int claimed) {
    // Affects later claim and configuration calls; a claim already held stays in place.
    return onBus(id, [&](SimDevice &d) { d.claimedElsewhere = claimed != 0; });
}

SIM_EXPORT int k40sim_set_reset_fails(int id, int fails) {
    return onBus(id, [&](SimDevice &d) { d.resetFails = fails != 0; });
}

SIM_EXPORT int k40sim_require_unlock_word(int id, uint32_t word) {
    return onCamera(id, [&](K40Camera &c) { c.requiredUnlock = word; });
}

SIM_EXPORT long k40sim_out_transfers(int id) {
    long n = -1;
    onCamera(id, [&](K40Camera &c) { n = c.outTransfers; });
    return n;
}

SIM_EXPORT long k40sim_usb_resets(int id) {
    // Counts accepted usb_reset calls; resets requested through register 54 are counted by
    // k40sim_device_resets.
    long n = -1;
    onBus(id, [&](SimDevice &d) { n = d.usbResets; });
    return n;
}

SIM_EXPORT long k40sim_device_resets(int id) {
    long n = -1;
    onCamera(id, [&](K40Camera &c) { n = c.deviceResets; });
    return n;
}

SIM_EXPORT int k40sim_open_handles(int id) {
    int n = -1;
    onBus(id, [&](SimDevice &d) { n = d.openHandles; });
    return n;
}

SIM_EXPORT int k40sim_is_claimed(int id) {
    int n = -1;
    onBus(id, [&](SimDevice &d) { n = d.claimedBy != nullptr; });
    return n;
}

SIM_EXPORT int k40sim_last_timeout(int id, int endpoint) {
    int n = -1;
    onBus(id, [&](SimDevice &d) {
        auto it = d.lastTimeout.find(endpoint);
        // The endpoint must be given as the program passed it, such as 0x88. One that was never
        // used leaves the result at -1.
        if (it != d.lastTimeout.end()) n = it->second;
    });
    return n;
}

SIM_EXPORT int k40sim_flash_unlocked(int id) {
    int n = -1;
    onCamera(id, [&](K40Camera &c) { n = c.unlocked; });
    return n;
}

SIM_EXPORT uint32_t k40sim_last_unlock_word(int id) {
    uint32_t n = 0;
    // Holds the last accepted word, even after the flash is locked again; 0 if there was none or
    // the id is unknown.
    onCamera(id, [&](K40Camera &c) { n = c.lastUnlock; });
    return n;
}

SIM_EXPORT int k40sim_flash_count(int id) {
    int n = -1;
    onCamera(id, [&](K40Camera &c) { n = int(c.flashLog.size()); });
    return n;
}

SIM_EXPORT int k40sim_flash_event_at(int id, int index, k40sim_flash_event *out) {
    int r = -1;
    if (!out) return -1;
    onCamera(id, [&](K40Camera &c) {
        // Events are numbered from 0 in order of arrival. A 0x13 event is listed before its
        // payload arrives, with payload length and status still 0.
        if (index < 0 || size_t(index) >= c.flashLog.size()) return;
        *out = c.flashLog[size_t(index)].e;
        r = 0;
    });
    return r;
}

SIM_EXPORT long k40sim_flash_payload(int id, int index, uint8_t *buffer, size_t capacity) {
    long r = -1;
    onCamera(id, [&](K40Camera &c) {
        if (index < 0 || size_t(index) >= c.flashLog.size()) return;
        const std::vector<uint8_t> &p = c.flashLog[size_t(index)].payload;
        if (buffer) std::memcpy(buffer, p.data(), std::min(capacity, p.size()));
        // Returns the full length even if the copy was cut to the capacity, so a call with a null
        // buffer asks for the size.
        r = long(p.size());
    });
    return r;
}

SIM_EXPORT long k40sim_flash_programmed(int id, uint8_t target, uint8_t *buffer, size_t capacity) {
    long r = -1;
    onCamera(id, [&](K40Camera &c) {
        auto it = c.programmed.find(target);
        // Never programmed gives -1, programmed without contents, as for target 1, gives 0.
        if (it == c.programmed.end()) return;
        if (buffer) std::memcpy(buffer, it->second.data(), std::min(capacity, it->second.size()));
        r = long(it->second.size());
    });
    return r;
}

} // extern "C"
