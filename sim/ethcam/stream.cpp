// The frame stream of the simulated camera: a moving synthetic scene rendered
// into the channels of the image mode in register 4, packed into a frame
// block (64-byte big-endian header, little-endian pixel data) and sent as UDP
// datagrams with a 32-byte packet header to the destination in registers
// 588-590, at the frame rate in register 10.
#include "impl.h"

#include <velmarix/checksum.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace velmarix::sim {

namespace {

// Apart from Flags8 (one byte per pixel) and Color (RGB565 or JPEG at the color sensor's own
// size), buildFrame writes a channel as one little-endian 16-bit value per depth pixel, plus extra
// lines for Raw.
enum class Kind { Dist, Amp, Flags8, Color, X, Y, Z, P0, P90, P180, P270, Phase, Intens, Aux16, Raw };

using enum Kind;
// Indexed by image mode; the order within an entry is the order of the channels in the block.
// buildFrame checks the mode against 26 before indexing, so the array size and that check must
// change together. Color stands last wherever it occurs, so its variable length never shifts
// another channel.
const std::vector<Kind> kModes[26] = {
    {Dist, Amp},                   // 0
    {Dist, Amp, Flags8},           // 1
    {Dist, Amp, Color},            // 2
    {X, Y, Z},                     // 3
    {X, Y, Z, Amp},                // 4
    {X, Y, Z, Color},              // 5 (color always RGB565)
    {Dist, Color},                 // 6
    {P0, P90, P180, P270},         // 7
    {P270, P180, P90, P0},         // 8
    {Dist, X, Y, Z},               // 9
    {X, Amp},                      // 10
    {P0, P90, P180, P270},         // 11 raw images
    {Dist},                        // 12
    {Phase, Amp},                  // 13
    {P0, P180},                    // 14
    {P90, P270},                   // 15
    {P0},                          // 16
    {P90},                         // 17
    {P180},                        // 18
    {P270},                        // 19
    {Intens},                      // 20
    {Dist, Amp, Flags8, Color},    // 21
    {Color},                       // 22
    {Dist, Amp, Aux16},            // 23
    {Raw, Raw, Raw, Raw, Raw, Raw, Raw, Raw}, // 24
    {Raw, Raw},                    // 25
};

// Raw format codes of the channels of modes 24 and 25 (4 bits per channel).
uint8_t rawCode(uint8_t mode, size_t channel) {
    if (mode == 25) return channel == 0 ? 4 : 2;
    // Mode 24 thus gets 0, 1, 2, 3, 4, 0, 1, 2 for its eight channels.
    return uint8_t(channel % 5);
}

constexpr double kLightMmPerS = 299792458.0e3;
constexpr double kPi = 3.14159265358979323846;

// A default-constructed Hit is a miss. Later code tests s == 0 for that, so a real hit must have s
// > 0.
struct Hit {
    float s = 0;           // distance along the ray (mm); 0: nothing within range
    float x = 0, y = 0, z = 0;
    float shade = 0;       // |cos| of the incidence angle
    float albedo = 0;
    bool sphere = false;
};

// The scene in camera coordinates (x right, y down, z forward, mm): a wall
// that tilts towards the camera at the bottom and a sphere circling before it.
struct Scene {
    double cx, cy, cz, r = 350;

    // The sphere is placed once per Scene, so the rays of one frame see the same instant, and
    // equal t gives an equal picture.
    explicit Scene(double t) {
        double c[3];
        EthCamera::sphereAt(t, c, &r);
        cx = c[0], cy = c[1], cz = c[2];
    }

    // The first surface along the ray from the depth sensor's origin.
    Hit cast(double dx, double dy, double dz) const { return castFrom(0, 0, 0, dx, dy, dz); }

    // The first surface along the ray from (ox, oy, oz); the hit's x, y, z
    // are depth-sensor coordinates, its s the length from the ray's origin.
    Hit castFrom(double ox, double oy, double oz, double dx, double dy, double dz) const {
        // Rays arrive as (x, y, 1) and are not unit vectors. Normalising them makes s a length in
        // mm and removes the leading factor from the sphere's quadratic.
        const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
        dx /= len, dy /= len, dz /= len;
        Hit h;
        // Sphere (centre relative to the origin).
        const double qx = cx - ox, qy = cy - oy, qz = cz - oz;
        // With a unit direction the sphere equation is s² - 2bs + c = 0, with roots b ± sqrt(b² -
        // c). For a centre 1800 mm straight ahead and r = 350, b = 1800 and disc = 350², so the
        // near root is s = 1450.
        const double b = dx * qx + dy * qy + dz * qz;
        const double c = qx * qx + qy * qy + qz * qz - r * r;
        const double disc = b * b - c;
        if (disc >= 0) {
            const double s = b - std::sqrt(disc);
            if (s > 0) {
                h.s = float(s);
                h.x = float(ox + s * dx), h.y = float(oy + s * dy), h.z = float(oz + s * dz);
                const double nx = (h.x - cx) / r, ny = (h.y - cy) / r, nz = (h.z - cz) / r;
                h.shade = float(std::fabs(nx * dx + ny * dy + nz * dz));
                h.albedo = 1.0f;
                h.sphere = true;
                // No comparison with the wall is needed: on the sphere z + 0.4 y stays below about
                // 2440 over its whole path, while the wall lies at 2800. Moving either one in the
                // scene can break this.
                return h;
            }
        }
        // Wall: z = 2800 - 0.4 y.
        const double den = dz + 0.4 * dy;
        // den is the rate at which the ray approaches the wall. Rays that run almost parallel to
        // it or away from it count as misses, which also keeps the division below away from zero.
        if (den > 0.05) {
            const double s = (2800 - oz - 0.4 * oy) / den;
            // Beyond 9000 mm h keeps its defaults and so reports a miss.
            if (s > 0 && s < 9000) {
                h.s = float(s);
                h.x = float(ox + s * dx), h.y = float(oy + s * dy), h.z = float(oz + s * dz);
                // Length of the wall's normal (0, 0.4, 1). A ray straight ahead gets shade 1 /
                // 1.077, about 0.93.
                const double nl = std::sqrt(1 + 0.16);
                h.shade = float(std::fabs((0.4 * dy + dz) / nl));
                // Checkerboard of 250 mm squares. floor, unlike plain truncation, keeps the
                // squares next to zero at normal size: x = -10, y = 10 gives -1 + 0, which is odd
                // and therefore dark.
                const bool dark = (int(std::floor(h.x / 250)) + int(std::floor(h.y / 250))) & 1;
                h.albedo = dark ? 0.55f : 0.9f;
            }
        }
        return h;
    }
};

// Copy of the registers a frame needs, taken under one lock so that rendering can go on without
// regMutex and the header agrees with the pixels.
struct Settings {
    uint16_t integrationTime, modFreq, firmware;
    int16_t offset;
};

// mgr must stay the first member: libjpeg only knows the jpeg_error_mgr pointer, and jpegFail
// casts it back to the whole struct.
struct jpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default handler ends the process. The
// jump lands in compressJpeg, which then returns false.
void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<jpegError *>(c->err)->jump, 1); }
void jpegSilent(j_common_ptr) {}

// Compresses rows of 8-bit RGB; false on a libjpeg error. Kept free of
// objects with destructors because of the longjmp.
bool compressJpeg(const uint8_t *rgb, int w, int h, int quality, unsigned char **out, unsigned long *outLen) {
    jpeg_compress_struct c;
    jpegError err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFail;
    err.mgr.output_message = jpegSilent;
    // Has to be set before jpeg_create_compress, since that call can already report an error.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    // Called with a null buffer, libjpeg allocates the output with malloc, and the caller must
    // release it with free. Pointer and length are final only after jpeg_finish_compress.
    jpeg_mem_dest(&c, out, outLen);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline itself, so the loop has no counter of its own.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t *>(rgb + size_t(c.next_scanline) * size_t(w) * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

// The color image as the color sensor sees the scene: each pixel's ray
// (through the color lens, distortion included) turned and moved into the
// depth sensor's coordinates.
void renderColor(const EthCameraOptions &o, const std::vector<float> &rays, const Scene &scene,
                 std::vector<uint8_t> &rgb) {
    static const EthCamera::DepthToColor m = EthCamera::depthToColor();
    // The transform maps depth to color as R p + T. Going back uses the transpose, which is the
    // inverse because R is a pure rotation. As depthToColor sets T to -R times the sensor
    // position, the origin below comes out as that position, (32, -6, -2).
    const double *R = m.rotation, *T = m.translation;
    // The color sensor's origin in depth coordinates: -R^T t.
    const double ox = -(R[0] * T[0] + R[3] * T[1] + R[6] * T[2]);
    const double oy = -(R[1] * T[0] + R[4] * T[1] + R[7] * T[2]);
    const double oz = -(R[2] * T[0] + R[5] * T[1] + R[8] * T[2]);
    rgb.resize(size_t(o.colorWidth) * o.colorHeight * 3);
    uint8_t *q = rgb.data();
    for (int v = 0; v < o.colorHeight; ++v) {
        for (int u = 0; u < o.colorWidth; ++u, q += 3) {
            const float *ray = &rays[(size_t(v) * o.colorWidth + size_t(u)) * 2];
            // R^T (x, y, 1)
            const double dx = R[0] * ray[0] + R[3] * ray[1] + R[6];
            const double dy = R[1] * ray[0] + R[4] * ray[1] + R[7];
            const double dz = R[2] * ray[0] + R[5] * ray[1] + R[8];
            const Hit h = scene.castFrom(ox, oy, oz, dx, dy, dz);
            if (h.s == 0) {
                // Background for misses: blue rises from 40 in the top row to at most 99 at the
                // bottom.
                q[0] = 10, q[1] = 12, q[2] = uint8_t(40 + v * 60 / o.colorHeight);
            } else if (h.sphere) {
                const float l = 0.25f + 0.75f * h.shade;
                q[0] = uint8_t(235 * l), q[1] = uint8_t(90 * l), q[2] = uint8_t(40 * l);
            } else {
                // Brightness is full up to 3500 mm and then falls with distance, for example to
                // half at 7000 mm. The factors never exceed 1, so the products fit a byte.
                const float l = h.albedo * (0.4f + 0.6f * h.shade) * std::clamp(3500.0f / h.s, 0.3f, 1.0f);
                q[0] = uint8_t(120 * l), q[1] = uint8_t(200 * l), q[2] = uint8_t(190 * l);
            }
        }
    }
}

} // namespace

// Pure function of t. x repeats after 4 s, y after about 5.7 s and z after 8 s, so the whole path
// repeats after 40 s. At t = 0 the centre is (0, 150, 1800).
void EthCamera::sphereAt(double t, double centre[3], double *radius) {
    const double w = 2 * kPi / 4.0; // one turn in four seconds
    centre[0] = 500 * std::sin(w * t);
    centre[1] = 150 * std::cos(0.7 * w * t);
    centre[2] = 1800 + 200 * std::sin(0.5 * w * t);
    *radius = 350;
}

// Xorshift generator whose top 53 bits give a value in [0, 1), so a fault rate of 0 never triggers
// and a rate of 1 always does. The state must not be zero, because zero maps to itself. It changes
// rng without a lock.
double EthCamera::Impl::random() {
    rng ^= rng >> 12;
    rng ^= rng << 25;
    rng ^= rng >> 27;
    return double((rng * 0x2545F4914F6CDD1Dull) >> 11) / double(1ull << 53);
}

void EthCamera::Impl::buildFrame(uint8_t mode, uint16_t counter, uint32_t timeStampUs, uint8_t seq, double t,
                                 std::vector<uint8_t> &block) const {
    // Scratch buffers live on with their thread: at full frame rate fresh
    // allocations of this size cost more than the rendering.
    Settings set{};
    {
        // Held only for the copy, so that rendering does not block register access;
        // deviceModFreqIndexLocked relies on this lock being held.
        std::lock_guard lock(regMutex);
        set.integrationTime = regs[reg::IntegrationTime];
        set.modFreq = regs[reg::ModulationFrequency];
        set.firmware = regs[reg::FirmwareVersion];
        const uint16_t i = deviceModFreqIndexLocked();
        set.offset = i == 0xFFFF ? 0 : int16_t(regs[reg::GlobalOffset0 + i]);
    }
    static const std::vector<Kind> kNone;
    // An unknown mode has no channels, and its block is just the 64-byte header with a channel
    // count of 0.
    const std::vector<Kind> &kinds = mode < 26 ? kModes[mode] : kNone;
    const bool rawMode = mode == 24 || mode == 25;
    const size_t w = opt.width, h = opt.height, n = w * h;

    // Depth-sensor quantities per pixel.
    const Scene scene(t);
    thread_local std::vector<Hit> hits;
    thread_local std::vector<float> amp;
    thread_local std::vector<uint8_t> rgb, color;
    hits.resize(n);
    amp.resize(n);
    for (size_t v = 0; v < h; ++v)
        for (size_t u = 0; u < w; ++u) {
            const float *ray = &depthRays[(v * w + u) * 2];
            Hit &hit = hits[v * w + u] = scene.cast(ray[0], ray[1], 1.0);
            // Amplitude grows linearly with integration time and falls with the square of the
            // distance. With the register at 1000, a ray straight ahead onto a bright wall square
            // (2800 mm, albedo 0.9, shade 0.93) gives about 271.
            amp[v * w + u] = hit.s == 0 ? 0.0f
                                        : float(2.5e9 * set.integrationTime / 1000.0 * hit.albedo *
                                                (0.2 + 0.8 * hit.shade) / (double(hit.s) * hit.s));
        }
    // The register counts in steps of 10 kHz, so 2000 means 20 MHz.
    const double hz = double(set.modFreq) * 10000.0;
    auto phaseOf = [&](size_t i) {
        // Light travels out and back, so the phase wraps every c / 2f. At 20 MHz that is about
        // 7495 mm, and a hit at 8000 mm has the same phase as one at 505 mm.
        return hz > 0 ? std::fmod(4 * kPi * hz * hits[i].s / kLightMmPerS, 2 * kPi) : 0.0;
    };
    auto phaseImage = [&](size_t i, int k) -> uint16_t {
        // Limited to 2000 so that the samples swing between 48 and 4048 around the middle value
        // 2048 and stay within 12 bits. k counts quarter turns; a miss gives 2048 for each k.
        const double a = std::min(amp[i], 2000.0f);
        return uint16_t(std::clamp(2048.0 + a * std::cos(phaseOf(i) + k * kPi / 2), 0.0, 4095.0));
    };

    // Color image when the mode has one.
    const bool hasColor = std::find(kinds.begin(), kinds.end(), Color) != kinds.end();
    // 0 is no color, 1 RGB565 and 2 JPEG. Mode 5 ignores the configured format.
    const uint8_t colorCode = !hasColor ? 0 : mode == 5 ? 1 : opt.colorFormat == 1 ? 1 : 2;
    // The buffer still holds the previous frame of this thread. Clearing it makes a failed
    // compression show as an empty image and not as an old one.
    color.clear();
    if (hasColor) {
        renderColor(opt, colorRays, scene, rgb);
        if (colorCode == 2) {
            unsigned char *jpg = nullptr;
            unsigned long len = 0;
            if (compressJpeg(rgb.data(), opt.colorWidth, opt.colorHeight, opt.jpegQuality, &jpg, &len))
                color.assign(jpg, jpg + len);
            std::free(jpg);
        } else {
            color.resize(size_t(opt.colorWidth) * opt.colorHeight * 2);
            for (size_t i = 0; i < color.size() / 2; ++i) {
                const uint8_t *c = &rgb[3 * i];
                // Five, six and five bits: (235, 90, 40) becomes 29, 22, 5 and is stored as
                // 0xEAC5, low byte first.
                wire::put16le(&color[2 * i], uint16_t((c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3)));
            }
        }
    }

    // Only reserves the header's place with zeros; its fields are filled in last, when the raw
    // codes have been collected.
    block.assign(wire::kHeader, 0);
    block.reserve(wire::kHeader + color.size() + kinds.size() * (rawMode ? 2 * w * (h + 11) : 2 * n));
    auto append16 = [&](uint16_t v) {
        block.push_back(uint8_t(v));
        block.push_back(uint8_t(v >> 8));
    };
    auto metaLines = [&](size_t lines, uint16_t tag) {
        for (size_t i = 0; i < lines * w; ++i) append16(uint16_t(tag + i % 256));
    };
    uint32_t rawCodes = 0;
    for (size_t j = 0; j < kinds.size(); ++j) {
        const Kind k = kinds[j];
        if (rawMode) {
            const uint8_t code = rawCode(mode, j);
            // Channel 0 takes the lowest four bits: mode 25 yields 0x24 and mode 24 yields
            // 0x21043210.
            rawCodes |= uint32_t(code) << (4 * j);
            // This line and the ten after the pixels make eleven extra lines per raw channel. The
            // h + 11 in the reserve call and in the header height must match them.
            metaLines(1, 0x1000); // leading line
            for (size_t i = 0; i < n; ++i) {
                const int p0 = phaseImage(i, 0), p180 = phaseImage(i, 2);
                const int diff = p0 - p180; // -4095 .. 4095
                uint16_t v = 0;
                switch (code) {
                // The mask leaves an 11-bit two's complement number with zeros above it, so a
                // reader must extend the sign from bit 10: a diff of -100 becomes -25, stored as
                // 0x7E7. Code 1 does the same with 12 bits.
                case 0: v = uint16_t(std::clamp(diff / 4, -1024, 1023) & 0x7FF); break;
                case 1: v = uint16_t(std::clamp(diff / 2, -2048, 2047) & 0xFFF); break;
                case 2: v = uint16_t((p0 >> 1) | 0xA800); break; // the high bits are not pixel data
                case 3: v = uint16_t(p0); break;
                default: v = uint16_t(int16_t(diff)); break;
                }
                append16(v);
            }
            metaLines(8, 0x2000); // block of eight lines
            metaLines(1, 0x3000); // line of flag bit 2
            metaLines(1, 0x4000); // line of flag bit 0
            continue;
        }
        if (k == Color) {
            block.insert(block.end(), color.begin(), color.end());
            continue;
        }
        if (k == Flags8) {
            for (size_t i = 0; i < n; ++i) {
                uint8_t f = 0;
                if (hits[i].s == 0) f |= 0x01;       // no return
                if (amp[i] >= 4000) f |= 0x02;       // saturated
                // The test for amp > 0 keeps this bit off pixels without a return, which have
                // amplitude 0.
                if (amp[i] > 0 && amp[i] < 20) f |= 0x04; // weak signal
                block.push_back(f);
            }
            continue;
        }
        for (size_t i = 0; i < n; ++i) {
            const Hit &hit = hits[i];
            auto s16 = [](double v) { return uint16_t(int16_t(std::clamp(std::lround(v), -32768l, 32767l))); };
            uint16_t v = 0;
            switch (k) {
            case Dist:
                // 0 is reserved for no return, so a real hit is held at 1 or more: 30 mm with an
                // offset of -50 is sent as 1. The offset applies to this channel only, not to X,
                // Y, Z or the phases.
                v = hit.s == 0 ? 0 : uint16_t(std::clamp(std::lround(hit.s) + set.offset, 1l, 65535l));
                break;
            case Amp: v = uint16_t(std::min(amp[i], 4095.0f)); break;
            // The device's axes: X forward, Y to the left, Z up.
            case X: v = s16(hit.z); break;
            // A point 100 mm right, 50 mm above and 2000 mm ahead is sent as X = 2000, Y = -100, Z
            // = 50. A miss gives 0 on the three axes.
            case Y: v = s16(-hit.x); break;
            case Z: v = s16(-hit.y); break;
            case P0: v = phaseImage(i, 0); break;
            case P90: v = phaseImage(i, 1); break;
            case P180: v = phaseImage(i, 2); break;
            case P270: v = phaseImage(i, 3); break;
            case Phase: v = uint16_t(phaseOf(i) / (2 * kPi) * 65535.0); break;
            case Intens: v = uint16_t(std::min(300.0f + amp[i] * 0.8f, 4095.0f)); break;
            case Aux16: v = s16(double(amp[i]) - 1000.0); break;
            default: break;
            }
            append16(v);
        }
    }

    // Taken only after the last append, because growing the block can move its storage.
    uint8_t *hd = block.data();
    wire::put16be(hd + 2, 3);
    wire::put16be(hd + 4, uint16_t(w));
    wire::put16be(hd + 6, uint16_t(rawMode ? h + 11 : h));
    hd[8] = uint8_t(kinds.size());
    // The mode sits three bits up, just as streamLoop reads it from the image mode register.
    wire::put16be(hd + 10, uint16_t(mode << 3));
    wire::put32be(hd + 12, timeStampUs);
    wire::put16be(hd + 16, counter);
    hd[18] = rawMode ? 1 : 0;
    hd[19] = rawMode ? 0x07 : 0;
    const double wobble = std::sin(t / 10);
    // Temperatures are stored with 50 added, so 41 degrees is 91; the wobble shifts them by at
    // most one degree.
    hd[26] = uint8_t(50 + 41 + std::lround(wobble)); // about 41 degrees
    hd[27] = uint8_t(50 + 44 + std::lround(wobble));
    wire::put16be(hd + 28, set.firmware);
    wire::put16be(hd + 30, 0xCC32);
    wire::put16be(hd + 32, set.integrationTime);
    wire::put16be(hd + 34, set.modFreq);
    hd[36] = uint8_t(50 + 37);
    hd[37] = colorCode;
    wire::put16be(hd + 38, hasColor ? opt.colorWidth : 0);
    wire::put16be(hd + 40, hasColor ? opt.colorHeight : 0);
    hd[42] = seq;
    wire::put32be(hd + 44, colorCode == 2 ? uint32_t(color.size()) : 0);
    wire::put32be(hd + 48, rawCodes);
    // 0xFFFF is never accepted as a checksum: vary a free byte until it is not.
    for (uint8_t spare = 0;; ++spare) {
        hd[9] = spare;
        // Covers bytes 2 to 61, so the other header fields must be set by now. The spare byte lies
        // in that range, and changing it changes the checksum, so a second try is enough.
        const uint16_t crc = crc16_ccitt(hd + 2, 60);
        if (crc != 0xFFFF) {
            wire::put16be(hd + 62, crc);
            break;
        }
    }
}

std::vector<uint8_t> EthCamera::frameBlockAt(uint8_t imageMode, uint16_t frameCounter, uint32_t timeStampUs,
                                             uint8_t sequence) const {
    std::vector<uint8_t> block;
    // Derives the scene time from the stamp exactly as streamLoop does. The result matches the
    // sent frame as long as the registers used by buildFrame have not changed since.
    impl_->buildFrame(imageMode, frameCounter, timeStampUs, sequence, timeStampUs / 1e6, block);
    return block;
}

std::vector<uint8_t> EthCamera::makeFrameBlock(uint8_t imageMode) const {
    const double t = std::chrono::duration<double>(Clock::now() - impl_->epoch).count();
    std::vector<uint8_t> block;
    // Leaves the stream's own frame counter and sequence untouched, so it can be called without
    // disturbing the numbering of sent frames.
    impl_->buildFrame(imageMode, impl_->opt.firstFrameCounter, uint32_t(t * 1e6), 0, t, block);
    return block;
}

// Each pass reads the registers afresh, renders one block, cuts it into datagrams with the
// requested faults and sleeps until the next deadline. A register write therefore takes effect
// with the next frame.
void EthCamera::Impl::streamLoop() {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return;
    // The datagrams of a frame leave back to back without pacing, so the socket gets room for 4
    // MiB.
    int big = 4 << 20;
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // Frames leave from the device's own address when one is configured.
    const std::optional<Endpoint> &own = opt.udpControl ? opt.udpControl : opt.tcpControl;
    if (own) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (parseIpv4(own->address, reinterpret_cast<uint8_t *>(&a.sin_addr.s_addr)))
            ::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

    auto next = Clock::now();
    std::vector<uint8_t> block;
    while (!stopping.load()) {
        uint8_t mode;
        uint16_t fps, port;
        uint8_t ip[4];
        {
            std::lock_guard lock(regMutex);
            mode = uint8_t((regs[reg::ImageMode] >> 3) & 0xFF);
            fps = regs[reg::FrameRate];
            port = regs[reg::UdpDataPort];
            // The address is stored low half first: the higher register holds its first two bytes.
            wire::put16be(ip, regs[reg::UdpDataIp + 1]);
            wire::put16be(ip + 2, regs[reg::UdpDataIp]);
        }
        const bool idle = fps == 0 || port == 0 || (ip[0] | ip[1] | ip[2] | ip[3]) == 0 || faults.streamPaused.load();
        if (idle) {
            std::unique_lock lock(streamMutex);
            // Waits without a condition, since a wake-up for any reason just leads to another look
            // at the registers, at the latest after 50 ms.
            streamWake.wait_for(lock, std::chrono::milliseconds(50));
            // Restarts the schedule so that a pause is not made up for with a burst of frames.
            next = Clock::now();
            continue;
        }
        const auto now = Clock::now();
        // The 32-bit stamp wraps after about 71.6 minutes. The scene then jumps back with it, but
        // still agrees with the header.
        const uint32_t us = uint32_t(uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - epoch).count()));
        // The scene follows the time stamp in the header, so that a frame can
        // be rendered again from its header (frameBlockAt).
        buildFrame(mode, frameCounter, us, sequence, us / 1e6, block);

        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr.s_addr, ip, 4);
        to.sin_port = htons(port);
        auto sendDatagram = [&](const std::vector<uint8_t> &d) {
            ::sendto(s.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            counters.datagramsSent++;
        };
        // A packet on its way, with its fate: how many copies and the damage
        // each copy shows.
        enum class Damage { None, Corrupt, Oversize, Undersize };
        struct Outgoing {
            std::vector<uint8_t> d;
            int copies = 1;
            Damage damage = Damage::None;
        };
        auto send = [&](const Outgoing &o) {
            for (int c = 0; c < o.copies; ++c) {
                sendDatagram(o.d);
                // Counted per copy: a damaged packet sent twice counts as two damaged ones and not
                // as a duplicate.
                switch (o.damage) {
                case Damage::None:
                    if (c > 0) counters.datagramsDuplicated++;
                    break;
                case Damage::Corrupt: counters.datagramsCorrupted++; break;
                case Damage::Oversize: counters.datagramsOversize++; break;
                case Damage::Undersize: counters.datagramsUndersize++; break;
                }
            }
        };
        const size_t chunk = std::max<size_t>(1, opt.packetPayload);
        // Rounds up: a block of 307264 bytes in chunks of 1400 needs 220 packets, the last one
        // with 664 bytes.
        const size_t packets = std::max<size_t>(1, (block.size() + chunk - 1) / chunk);
        Outgoing held; // a packet kept back to be sent after the next one
        bool holding = false;
        bool intact = true; // every packet so far went out intact
        size_t i = 0;
        for (; i < packets && !stopping.load(); ++i) {
            const size_t off = i * chunk, len = std::min(chunk, block.size() - off);
            Outgoing o;
            o.d.assign(32 + len, 0);
            std::vector<uint8_t> &d = o.d;
            wire::put16be(&d[0], 1);
            wire::put16be(&d[2], frameCounter);
            wire::put16be(&d[4], uint16_t(i));
            wire::put16be(&d[6], uint16_t(len));
            wire::put32be(&d[8], uint32_t(block.size()));
            std::memcpy(&d[32], block.data() + off, len);
            // Must come after the other fields and the payload. The sum runs over the whole
            // datagram with its own four bytes still zero, so a receiver has to zero them before
            // checking.
            wire::put32be(&d[12], CRC32ccitt(d.data(), int(d.size())));

            if (random() < faults.dropRate.load()) {
                counters.datagramsDropped++;
                intact = false;
                continue;
            }
            if (random() < faults.corruptRate.load()) {
                // Flips one bit of the stored checksum; the payload itself stays correct.
                d[12] ^= 0x40;
                o.damage = Damage::Corrupt;
            }
            if (random() < faults.oversizeRate.load()) {
                d.resize(d.size() + faults.oversizeBytes.load(), 0xEE);
                o.damage = Damage::Oversize;
            }
            if (random() < faults.undersizeRate.load()) {
                // Shorter than the 32-byte packet header. Several faults can hit one packet, and
                // the last one applied decides which counter it goes to.
                d.resize(20);
                o.damage = Damage::Undersize;
            }
            if (o.damage != Damage::None) intact = false;
            o.copies = random() < faults.duplicateRate.load() ? 2 : 1;
            // Only one packet is held at a time, and never the last one, as nothing would follow
            // it. If packet 3 is held, the order becomes 4, 3; if 4 is dropped, 3 waits for the
            // next packet that is sent.
            if (!holding && random() < faults.reorderRate.load() && i + 1 < packets) {
                held = std::move(o);
                holding = true;
                counters.datagramsReordered++;
                continue;
            }
            send(o);
            if (holding) {
                send(held);
                holding = false;
            }
        }
        // Still held when the packets after it were dropped or the loop was stopped.
        if (holding) send(held);
        // Duplicated and reordered packets do not spoil a frame, since its data still goes out in
        // full. The check of i excludes a frame cut short by stopping.
        if (intact && i == packets) counters.framesComplete++;
        counters.framesSent++;
        ++frameCounter;
        ++sequence;

        // Added to the previous deadline and not to the current time, so that rendering and
        // sending do not slow the rate. fps cannot be 0 here because the idle branch has caught
        // that.
        next += std::chrono::microseconds(1000000 / fps);
        const auto after = Clock::now();
        if (next < after - std::chrono::seconds(1)) next = after; // fell far behind: do not race to catch up
        std::unique_lock lock(streamMutex);
        // Returns at once when the deadline has passed; otherwise only the deadline or stopping
        // ends the wait.
        streamWake.wait_until(lock, next, [&] { return stopping.load(); });
    }
}

} // namespace velmarix::sim
