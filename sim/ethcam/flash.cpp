// Flash transfer of the simulated camera: packet-wise (UDP) and whole-file
// (TCP) updates per target, the update state register, flash reads and the
// lens records the camera ships with.
#include "impl.h"

#include <velmarix/checksum.h>

#include <cmath>

namespace velmarix::sim {

namespace {
uint32_t crc32(const uint8_t *p, size_t n) { return n ? CRC32ccitt(p, int(n)) : 0; }

// Update states (register 465).
enum : uint16_t {
    StateMaxFileSize = 2,
    StateBufferOverrun = 4,
    StatePacketCrc = 5,
    StateFileCrc = 6,
    StateWrongPacketNr = 15,
    StateInProgress = 21,
};
} // namespace

Pinhole depthPinhole(const EthCameraOptions &o) {
    // About 90 degrees across the width.
    const float f = float(o.width) / 2.0f;
    return {f, f, (float(o.width) - 1) / 2, (float(o.height) - 1) / 2};
}

Pinhole colorPinhole(const EthCameraOptions &o) {
    // About 60 degrees across the width.
    const float f = float(o.colorWidth) * 0.866f;
    return {f, f, (float(o.colorWidth) - 1) / 2, (float(o.colorHeight) - 1) / 2};
}

Lens depthLens(const EthCameraOptions &o) { return {depthPinhole(o), -0.12f, 0.031f, -0.002f, 0.0004f, -0.0002f}; }
Lens colorLens(const EthCameraOptions &o) { return {colorPinhole(o), -0.081f, 0.012f, 0.0f, 0.0005f, -0.0003f}; }

std::vector<float> pixelRays(const Lens &l, int width, int height) {
    std::vector<float> rays(size_t(width) * size_t(height) * 2);
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u) {
            // Distortion maps (x, y) to (x * radial + tx, y * radial + ty);
            // undo it by fixed-point iteration (the lenses are mild).
            const double xd = (u - l.pin.cx) / double(l.pin.fx), yd = (v - l.pin.cy) / double(l.pin.fy);
            double x = xd, y = yd;
            for (int i = 0; i < 50; ++i) {
                const double r2 = x * x + y * y;
                const double radial = 1 + r2 * (l.k1 + r2 * (l.k2 + r2 * double(l.k3)));
                const double tx = 2 * double(l.p1) * x * y + l.p2 * (r2 + 2 * x * x);
                const double ty = l.p1 * (r2 + 2 * y * y) + 2 * double(l.p2) * x * y;
                x = (xd - tx) / radial, y = (yd - ty) / radial;
            }
            float *r = &rays[(size_t(v) * size_t(width) + size_t(u)) * 2];
            r[0] = float(x), r[1] = float(y);
        }
    return rays;
}

EthCamera::DepthToColor EthCamera::depthToColor() {
    // The color sensor sits 32 mm right of and 6 mm above the depth sensor,
    // 2 mm behind it, turned by 1.2 degrees about the vertical axis (towards
    // the depth sensor's view) and 0.5 degrees about the horizontal one.
    const double a = -1.2 * 3.14159265358979323846 / 180, b = 0.5 * 3.14159265358979323846 / 180;
    const double ry[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
    const double rx[9] = {1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b)};
    DepthToColor m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m.rotation[3 * i + j] += rx[3 * i + k] * ry[3 * k + j];
    const double centre[3] = {32, -6, -2}; // where the color sensor is, in depth coordinates
    for (int i = 0; i < 3; ++i)
        m.translation[i] = -(m.rotation[3 * i] * centre[0] + m.rotation[3 * i + 1] * centre[1] +
                             m.rotation[3 * i + 2] * centre[2]);
    return m;
}

std::vector<uint8_t> EthCamera::geometricLensModel(const EthCameraOptions &o) {
    std::vector<uint8_t> r(356, 0);
    wire::put16le(&r[0], 0x9E17);
    wire::put16le(&r[2], 0xA35C);
    wire::put16le(&r[4], 1);
    wire::put16le(&r[6], 0x0D01); // tags of the two sets
    wire::put16le(&r[8], 0x0C01);
    wire::put16le(&r[10], o.width);
    wire::put16le(&r[12], o.height);
    wire::put16le(&r[14], o.colorWidth);
    wire::put16le(&r[16], o.colorHeight);
    wire::put16le(&r[18], 0x13); // sets 0 and 1, transform 0
    const Lens d = depthLens(o), c = colorLens(o);
    const float set0[4] = {d.pin.fx, d.pin.fy, d.pin.cx, d.pin.cy}, set1[4] = {c.pin.fx, c.pin.fy, c.pin.cx, c.pin.cy};
    for (int i = 0; i < 4; ++i) {
        wire::putf32le(&r[64 + 4 * i], set0[i]);
        wire::putf32le(&r[80 + 4 * i], set1[i]);
    }
    // k1 .. k6, p1, p2
    const float dist0[8] = {d.k1, d.k2, d.k3, 0.0f, 0.0f, 0.0f, d.p1, d.p2};
    const float dist1[8] = {c.k1, c.k2, c.k3, 0.0f, 0.0f, 0.0f, c.p1, c.p2};
    for (int i = 0; i < 8; ++i) {
        wire::putf32le(&r[96 + 4 * i], dist0[i]);
        wire::putf32le(&r[128 + 4 * i], dist1[i]);
    }
    // Transform 0, depth to color: a 3 x 4 matrix row by row.
    const DepthToColor m = depthToColor();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) wire::putf32le(&r[160 + 16 * i + 4 * j], float(m.rotation[3 * i + j]));
        wire::putf32le(&r[160 + 16 * i + 12], float(m.translation[i]));
    }
    return r;
}

std::vector<uint8_t> EthCamera::colorIntrinsicRecord(const EthCameraOptions &o) {
    std::vector<uint8_t> r(48, 0);
    const Lens c = colorLens(o);
    wire::put32le(&r[0], 0x2EB27A52);
    wire::put32le(&r[4], o.colorHeight);
    wire::put32le(&r[8], o.colorWidth);
    const float v[9] = {c.pin.fx, c.pin.fy, c.pin.cx, c.pin.cy, c.k1, c.k2, c.k3, c.p1, c.p2};
    for (int i = 0; i < 9; ++i) wire::putf32le(&r[12 + 4 * i], v[i]);
    return r;
}

// Called with regMutex held. Ends a transfer: a CRC failure or the knobs'
// final state at once, else the erase/write/verify steps run on the timers.
static void finishTransfer(EthCamera::Impl &m, FlashKey key, std::vector<uint8_t> data, bool crcOk) {
    m.transfer = {};
    const uint16_t final = m.faults.flashFinalState.load();
    if (!crcOk) {
        m.regs[reg::FlashState] = StateFileCrc;
    } else if (m.faults.flashStuck.load()) {
        m.regs[reg::FlashState] = StateInProgress;
    } else if (final == StatePacketCrc || final == StateFileCrc) {
        m.regs[reg::FlashState] = final;
    } else {
        m.processing.active = true;
        m.processing.started = Clock::now();
        m.processing.key = key;
        m.processing.data = std::move(data);
        m.processing.finalState = final;
        m.regs[reg::FlashState] = 7;
    }
}

std::vector<uint8_t> EthCamera::Impl::handleFlashUpdate(const uint8_t *msg, std::span<const uint8_t> payload,
                                                        bool) {
    const uint8_t cmd = msg[3], sub = msg[4];
    if (cmd == wire::FlashUpdateAddressed ? sub > 2 : sub != 0)
        return makeResponse(msg, wire::IllegalWrite, {}, true);
    const FlashKey key{cmd, cmd == wire::FlashUpdateAddressed ? sub : uint8_t(0),
                       cmd == wire::FlashUpdateAddressed ? wire::get32be(msg + 12) : 0};
    const uint32_t packet = wire::get32be(msg + 23), total = wire::get32be(msg + 27),
                   fileCrc = wire::get32be(msg + 31);

    std::lock_guard lock(regMutex);
    processing = {};
    if (packet == 0) {
        // The whole file in one message; its data CRC was checked already.
        if (payload.size() > wire::kFlashMaxFile) regs[reg::FlashState] = StateMaxFileSize;
        else finishTransfer(*this, key, {payload.begin(), payload.end()}, true);
        return makeResponse(msg, wire::Ok, {}, true);
    }
    Transfer &t = transfer;
    if (packet == 1) {
        t = {};
        if (total > wire::kFlashMaxFile) {
            regs[reg::FlashState] = StateMaxFileSize;
            return makeResponse(msg, wire::Ok, {}, true);
        }
        t.active = true;
        t.key = key;
        t.totalSize = total;
        t.fileCrc = fileCrc;
        t.data.reserve(total);
    } else if (t.active && packet + 1 == t.nextPacket && payload.size() == t.lastLength && !(key < t.key) &&
               !(t.key < key)) {
        // Our acknowledgement was lost and the packet came again.
        return makeResponse(msg, wire::Ok, {}, true);
    } else if (!t.active || packet != t.nextPacket || key < t.key || t.key < key || total != t.totalSize) {
        t = {};
        regs[reg::FlashState] = StateWrongPacketNr;
        return makeResponse(msg, wire::Ok, {}, true);
    }
    if (t.data.size() + payload.size() > t.totalSize) {
        t = {};
        regs[reg::FlashState] = StateBufferOverrun;
        return makeResponse(msg, wire::Ok, {}, true);
    }
    t.data.insert(t.data.end(), payload.begin(), payload.end());
    t.nextPacket = packet + 1;
    t.lastLength = uint32_t(payload.size());
    regs[reg::FlashState] = StateInProgress;
    if (t.data.size() == t.totalSize) {
        const bool ok = crc32(t.data.data(), t.data.size()) == t.fileCrc;
        finishTransfer(*this, t.key, std::move(t.data), ok);
    }
    return makeResponse(msg, wire::Ok, {}, true);
}

std::vector<uint8_t> EthCamera::Impl::handleFlashRead(const uint8_t *msg, bool overTcp) {
    const uint8_t cmd = uint8_t(msg[3] - 100), sub = msg[4];
    if (cmd == wire::FlashUpdateAddressed ? sub > 2 : sub != 0) return makeResponse(msg, wire::IllegalRead, {}, true);
    const FlashKey key{cmd, cmd == wire::FlashUpdateAddressed ? sub : uint8_t(0),
                       cmd == wire::FlashUpdateAddressed ? wire::get32be(msg + 12) : 0};
    std::lock_guard lock(regMutex);
    auto it = flash.find(key);
    if (it == flash.end()) return makeResponse(msg, wire::IllegalRead, {}, true);
    if (!overTcp && it->second.size() > wire::kUdpMaxPayload)
        return makeResponse(msg, wire::LengthExceedsMax, {}, true);
    return makeResponse(msg, wire::Ok, it->second, !(wire::get16be(msg + 6) & 1));
}

} // namespace velmarix::sim
