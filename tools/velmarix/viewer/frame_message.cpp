/*
 * Packs one frame into a single binary message: a fixed header, then one block per channel with
 * its own small header. encodeFrame() chooses the channels and skips what is missing or too short,
 * so a message may hold no channel at all. Builder owns the growing buffer; the other functions
 * reserve a block with channel() and fill it through the offset it returns. Points come from the
 * frame's X, Y and Z images or, without them, from its distances. Their colors are laid out on the
 * same grid, so the n-th color belongs to the n-th point.
 */
#include "frame_message.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmarix_viewer {
namespace {

// Low byte first on any host: 0x1234 is written as 34 12. The caller must have made room, since
// nothing is appended here.
void put16(std::vector<uint8_t> &out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 0 for other formats is also how plainImage() turns away packed color and JPEG.
size_t bytesPerElement(ORV_DataFormat format) {
    switch (format) {
    case ORV_DataFormatUInt8: return 1;
    case ORV_DataFormatUInt16: case ORV_DataFormatSInt16: return 2;
    case ORV_DataFormatUInt32: case ORV_DataFormatSInt32: case ORV_DataFormatFloat32: return 4;
    case ORV_DataFormatFloat64: return 8;
    default: return 0; // not a plain number per pixel
    }
}

// The bytes are copied out because `p` need not be aligned for the type. A double holds every
// 32-bit integer exactly, so no digits are lost on the way.
double element(const uint8_t *p, ORV_DataFormat format) {
    switch (format) {
    case ORV_DataFormatUInt8: return p[0];
    case ORV_DataFormatUInt16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case ORV_DataFormatSInt16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case ORV_DataFormatUInt32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case ORV_DataFormatSInt32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case ORV_DataFormatFloat32: { float v; std::memcpy(&v, p, 4); return v; }
    case ORV_DataFormatFloat64: { double v; std::memcpy(&v, p, 8); return v; }
    default: return 0;
    }
}

// Whether the channel holds width x height numbers of its format.
bool plainImage(const ORV_Channel &c) {
    // Data longer than needed is accepted, shorter is not: 320 x 240 pixels of UInt16 need 153600
    // bytes. floats() and addPoints() read without further checks and rely on this test.
    const size_t size = bytesPerElement(c.dataFormat);
    return size && c.data && c.xRes && c.yRes &&
           static_cast<size_t>(c.dataLen) >= size_t{c.xRes} * c.yRes * size;
}

// Every unit other than the meter is taken as millimeters.
double toMillimeters(ORV_Unit unit) { return unit == ORV_UnitMeter ? 1000.0 : 1.0; }

class Builder {
  public:
    // Fills what the context knows. The channel count at 6 is kept by channel(), and the frame's
    // own values at 12, 16, 28 and 32 are added by encodeFrame(); until then they are 0.
    explicit Builder(const FrameContext &context) : out_(kFrameHeaderBytes, 0) {
        put32(out_, 0, kFrameMagic);
        put16(out_, 4, kFrameHeaderBytes);
        put32(out_, 8, context.sequence);
        // The two signed values after this one go out as two's complement, so -1 becomes
        // 0xFFFFFFFF.
        put32(out_, 20, static_cast<uint32_t>(context.position));
        put32(out_, 24, static_cast<uint32_t>(context.total));
        put32(out_, 36, context.frameMode);
        std::memcpy(&out_[40], &context.receivedMs, 8);
    }
    // Pointers into these bytes are good only until the next channel() call, which may move the
    // buffer; offsets stay right.
    std::vector<uint8_t> &bytes() { return out_; }

    // Appends a channel header and room for `length` data bytes; returns the data's offset.
    size_t channel(ChannelKind kind, uint16_t width, uint16_t height, uint32_t length, uint32_t parameter = 0) {
        const size_t at = out_.size();
        // The data is padded with zeros to a multiple of four: a length of 10 takes (10 + 3) & ~3
        // = 12 bytes. The header keeps the true length, so a reader has to round up the same way
        // to find the next channel.
        out_.resize(at + kChannelHeaderBytes + ((length + 3u) & ~size_t{3}), 0);
        put16(out_, at, static_cast<uint16_t>(kind));
        put16(out_, at + 4, width);
        put16(out_, at + 6, height);
        put32(out_, at + 8, length);
        put32(out_, at + 12, parameter);
        // Written on each call, so the count in the message header is right whenever building
        // stops.
        put16(out_, 6, static_cast<uint16_t>(++channels_));
        return at + kChannelHeaderBytes;
    }
    // Needs a channel that passed plainImage(). Whatever the source format, the message carries
    // 32-bit floats.
    void floats(ChannelKind kind, const ORV_Channel &c, double scale) {
        const size_t count = size_t{c.xRes} * c.yRes;
        const size_t at = channel(kind, c.xRes, c.yRes, static_cast<uint32_t>(count * 4));
        const size_t size = bytesPerElement(c.dataFormat);
        for (size_t i = 0; i < count; ++i) {
            const double v = element(c.data + i * size, c.dataFormat) * scale;
            // NaN and infinity become 0.
            const float f = std::isfinite(v) ? static_cast<float>(v) : 0.0f;
            std::memcpy(&out_[at + i * 4], &f, 4);
        }
    }

  private:
    std::vector<uint8_t> out_;
    unsigned channels_ = 0;
};

const ORV_Channel *first(const ORV_Frame &frame, ORV_ChannelId id) {
    for (uint8_t i = 0; i < frame.channelsLen; ++i)
        if (frame.channels[i] && frame.channels[i]->id == id) return frame.channels[i];
    return nullptr;
}
const ORV_Channel *last(const ORV_Frame &frame, ORV_ChannelId id) {
    const ORV_Channel *found = nullptr;
    for (uint8_t i = 0; i < frame.channelsLen; ++i)
        if (frame.channels[i] && frame.channels[i]->id == id) found = frame.channels[i];
    return found;
}

// A format not handled here, or data too short for its size, adds no channel, so the rest of the
// message still goes out.
void addColor(Builder &b, const ORV_Channel &c) {
    if (!c.data || !c.xRes || !c.yRes) return;
    const size_t pixels = size_t{c.xRes} * c.yRes;
    if (c.dataFormat == ORV_DataFormatJpeg) {
        // Passed on as it came: the browser decodes it.
        const size_t at = b.channel(ChannelKind::ColorJpeg, c.xRes, c.yRes, c.dataLen);
        std::memcpy(&b.bytes()[at], c.data, c.dataLen);
    } else if (c.dataFormat == ORV_DataFormatRgb24 && c.dataLen >= pixels * 3) {
        const size_t at = b.channel(ChannelKind::ColorRgb, c.xRes, c.yRes, static_cast<uint32_t>(pixels * 3));
        std::memcpy(&b.bytes()[at], c.data, pixels * 3);
    } else if (c.dataFormat == ORV_DataFormatRgb565 && c.dataLen >= pixels * 2) {
        const size_t at = b.channel(ChannelKind::ColorRgb, c.xRes, c.yRes, static_cast<uint32_t>(pixels * 3));
        // Taken after channel() has grown the buffer; the loop adds nothing, so the pointer holds.
        uint8_t *rgb = &b.bytes()[at];
        for (size_t i = 0; i < pixels; ++i) {
            const unsigned v = c.data[2 * i] | (c.data[2 * i + 1] << 8);
            // Five bits reach from 0 to 31 and are stretched to 0 to 255: 31 gives 255 and 16
            // gives 16 * 255 / 31 = 131. Green has six bits, so it is divided by 63: 32 gives 129.
            rgb[3 * i] = static_cast<uint8_t>(((v >> 11) & 31) * 255 / 31);
            rgb[3 * i + 1] = static_cast<uint8_t>(((v >> 5) & 63) * 255 / 63);
            rgb[3 * i + 2] = static_cast<uint8_t>((v & 31) * 255 / 31);
        }
    }
}

// Every step-th point of full-size X, Y, Z images, in meters.
void addPoints(Builder &b, const ORV_Channel &x, const ORV_Channel &y, const ORV_Channel &z, double toMeters) {
    const size_t width = x.xRes, height = x.yRes;
    // The smallest step whose grid fits into kMaxPoints. Dividing with rounding up matches the
    // loops below: 5 columns at step 2 are columns 0, 2 and 4, and (5 + 1) / 2 = 3.
    uint32_t step = 1;
    while ((width + step - 1) / step * ((height + step - 1) / step) > kMaxPoints) ++step;
    const size_t gw = (width + step - 1) / step, gh = (height + step - 1) / step;
    // Each point takes 12 bytes, three floats. The step goes along as the parameter, so the reader
    // can find the pixel a point came from.
    const size_t at = b.channel(ChannelKind::Points, static_cast<uint16_t>(gw), static_cast<uint16_t>(gh),
                                static_cast<uint32_t>(gw * gh * 12), step);
    const size_t size = bytesPerElement(x.dataFormat);
    size_t n = 0;
    for (size_t row = 0; row < height; row += step)
        for (size_t col = 0; col < width; col += step, ++n) {
            // One offset serves all three images, so they must have the same size and format; X, Y
            // and Z from the frame are checked with sameShape() before.
            const size_t i = (row * width + col) * size;
            const double v[3] = {element(x.data + i, x.dataFormat), element(y.data + i, y.dataFormat),
                                 element(z.data + i, z.dataFormat)};
            for (int k = 0; k < 3; ++k) {
                const double m = v[k] * toMeters;
                const float f = std::isfinite(m) ? static_cast<float>(m) : 0.0f;
                std::memcpy(&b.bytes()[at + n * 12 + k * 4], &f, 4);
            }
        }
}

// The colour of every point of the Points grid, registered with the colour
// sensor's lens and place (a colour image looked up by scaled pixel position
// puts a nearer object's colour on the surface behind it, in a ring around
// its shadow).
void addPointColors(Builder &b, const ORV_Channel &x, const ORV_Channel &y, const ORV_Channel &z,
                    const ORV_Channel &color, const FrameContext &context) {
    // The lens is valid for one image size only. Without a match no colors are sent and the points
    // stand alone.
    if (!context.haveColorCamera || color.xRes != context.colorLens.xRes || color.yRes != context.colorLens.yRes)
        return;
    // A copy of the channel's description, not of its pixels: a JPEG is swapped for its decoded
    // form here while the frame stays as it was. `decoded` has to live as long as `rgb` is used.
    ORV_Channel rgb = color;
    std::vector<uint8_t> decoded;
    // The library undistorts decoded colour images only, never a JPEG.
    const bool undistorted = context.colorUndistorted && color.dataFormat != ORV_DataFormatJpeg;
    if (color.dataFormat == ORV_DataFormatJpeg) {
        decoded.resize(size_t{color.xRes} * color.yRes * 3);
        if (ORVdecodeJpgToRgb24(nullptr, color.data, color.dataLen, decoded.data(),
                                static_cast<uint32_t>(decoded.size())) != ORV_StatusOk)
            return;
        rgb.dataFormat = ORV_DataFormatRgb24;
        rgb.data = decoded.data();
        rgb.dataLen = static_cast<uint32_t>(decoded.size());
    }
    // One registration per thread, kept for the next frame (its buffers too).
    struct Kept {
        ORV_Registration *reg = nullptr;
        ORV_IntrinsicData lens{};
        ORV_ExtrinsicData move{};
        bool undistorted = false;
        ~Kept() { ORVfreeRegistration(&reg); }
    };
    thread_local Kept kept;
    // Creating a registration is repeated only when the lens, the place or the undistortion
    // changed. The comparison is by bytes, so a difference that means nothing costs just a new
    // registration.
    if (!kept.reg || std::memcmp(&kept.lens, &context.colorLens, sizeof kept.lens) ||
        std::memcmp(&kept.move, &context.depthToColor, sizeof kept.move) || kept.undistorted != undistorted) {
        ORVfreeRegistration(&kept.reg);
        const uint32_t flags = undistorted ? ORV_RegistrationFlagColorUndistorted : 0;
        if (ORVcreateRegistration(&context.colorLens, &context.depthToColor, flags, &kept.reg) != ORV_StatusOk) return;
        // Noted only after the creation succeeded, so these values describe the registration that
        // is in use.
        kept.lens = context.colorLens, kept.move = context.depthToColor, kept.undistorted = undistorted;
    }
    const size_t width = x.xRes, height = x.yRes;
    thread_local std::vector<ORV_RegisteredPoint> points;
    // Registration works on the full-size images; the step is applied only when results are picked
    // below. The vector is kept per thread to reuse its memory.
    points.resize(width * height);
    if (ORVregisterPoints(kept.reg, &x, &y, &z, &rgb, points.data(), static_cast<uint32_t>(points.size())) !=
        ORV_StatusOk)
        return;
    // Must give the same step as in addPoints(), or the colors would land on other points.
    uint32_t step = 1; // the grid of addPoints
    while ((width + step - 1) / step * ((height + step - 1) / step) > kMaxPoints) ++step;
    const size_t gw = (width + step - 1) / step, gh = (height + step - 1) / step;
    // Reserved only after everything that can fail, so that no empty color channel is left in the
    // message.
    const size_t at = b.channel(ChannelKind::PointColors, static_cast<uint16_t>(gw), static_cast<uint16_t>(gh),
                                static_cast<uint32_t>(gw * gh * 4), step);
    size_t n = 0;
    for (size_t row = 0; row < height; row += step)
        for (size_t col = 0; col < width; col += step, ++n) {
            const ORV_RegisteredPoint &p = points[row * width + col];
            uint8_t *q = &b.bytes()[at + n * 4];
            const bool seen = p.view == ORV_PointViewSeen;
            // A point the color sensor didn't see becomes mid gray with 0 as its fourth byte,
            // which lets the reader tell it from a point that is really gray.
            q[0] = seen ? p.rgb[0] : 128, q[1] = seen ? p.rgb[1] : 128, q[2] = seen ? p.rgb[2] : 128;
            q[3] = seen ? 255 : 0;
        }
}

bool sameShape(const ORV_Channel &a, const ORV_Channel &b) {
    return a.xRes == b.xRes && a.yRes == b.yRes && a.dataFormat == b.dataFormat;
}

void pointsFromDistances(Builder &b, const ORV_Frame &frame, const ORV_Channel &distance, const FrameContext &context) {
    // Distances in other formats give no points, though they are still sent as the depth image.
    if (distance.dataFormat != ORV_DataFormatUInt16 && distance.dataFormat != ORV_DataFormatFloat32) return;
    // Used when no real lens fits. Half of 60 degrees is M_PI / 6, so 320 columns give a focal
    // length of 320 / (2 * 0.577) = 277 pixels.
    ORV_IntrinsicData assumed{};
    // 60 degrees across the image, the optical axis at its center.
    assumed.fx = assumed.fy = static_cast<float>(distance.xRes / (2.0 * std::tan(M_PI / 6)));
    // Pixels count from 0, so the middle of 320 columns lies at 159.5.
    assumed.cx = static_cast<float>((distance.xRes - 1) / 2.0);
    assumed.cy = static_cast<float>((distance.yRes - 1) / 2.0);
    // Stays null unless a lens was made for exactly this image size; if several were, the last one
    // counts.
    const ORV_IntrinsicData *lens = nullptr;
    for (const ORV_IntrinsicData &l : context.lenses)
        if (l.xRes == distance.xRes && l.yRes == distance.yRes) lens = &l;
    ORV_Channel *x = nullptr, *y = nullptr, *z = nullptr;
    // Starts as a failure, so that having no lens and a failed conversion both lead to the assumed
    // lens.
    ORV_Status status = ORV_StatusInvalidParameter;
    if (lens) status = ORVdistancesToXYZ(&distance, lens, &x, &y, &z);
    if (status != ORV_StatusOk) status = ORVdistancesToXYZ(&distance, &assumed, &x, &y, &z);
    if (status == ORV_StatusOk && plainImage(*x) && plainImage(*y) && plainImage(*z)) {
        addPoints(b, *x, *y, *z, distance.unit == ORV_UnitMeter ? 1.0 : 0.001);
        // Colors need a real lens: points from the assumed one are only roughly placed and would
        // pick up the colors of their neighbors.
        if (const ORV_Channel *color = first(frame, ORV_ChannelIdColor); color && lens)
            addPointColors(b, *x, *y, *z, *color, context);
    }
    // Freed whatever the outcome, since a conversion may succeed and its images still be turned
    // away above.
    if (x) ORVfreeChannel(&x);
    if (y) ORVfreeChannel(&y);
    if (z) ORVfreeChannel(&z);
}

} // namespace

std::vector<uint8_t> encodeFrame(ORV_Frame &frame, const FrameContext &context) {
    Builder b(context);
    // Refers to the builder's vector itself, so it stays valid while channels are added.
    std::vector<uint8_t> &out = b.bytes();
    put32(out, 12, frame.frameCounter);
    put32(out, 16, frame.timeStamp);

    const ORV_Channel *distance = first(frame, ORV_ChannelIdDistance);
    if (distance && !plainImage(*distance)) distance = nullptr;
    // The last channel of each kind is used, and the three are found separately, so they are
    // combined only if size and format agree.
    const ORV_Channel *x = last(frame, ORV_ChannelIdX), *y = last(frame, ORV_ChannelIdY),
                      *z = last(frame, ORV_ChannelIdZ);
    const bool haveXyz = x && y && z && plainImage(*x) && plainImage(*y) && plainImage(*z) && sameShape(*x, *y) &&
                         sameShape(*x, *z);
    // Without a usable distance image, Z stands in as the depth image.
    const ORV_Channel *depth = distance ? distance : haveXyz ? z : nullptr;
    if (depth) {
        put32(out, 28, depth->integrationTime);
        put32(out, 32, depth->modulationFrequency);
        b.floats(ChannelKind::Depth, *depth, toMillimeters(depth->unit));
    }
    const ORV_Channel *amplitude = first(frame, ORV_ChannelIdAmplitude);
    if (amplitude && plainImage(*amplitude)) {
        // The header has room for one integration time and one modulation frequency. Those of the
        // depth image go first; the amplitude's are used only when there is none.
        if (!depth) {
            put32(out, 28, amplitude->integrationTime);
            put32(out, 32, amplitude->modulationFrequency);
        }
        b.floats(ChannelKind::Amplitude, *amplitude, 1.0);
    }
    if (const ORV_Channel *color = first(frame, ORV_ChannelIdColor)) addColor(b, *color);
    // The camera's own points are preferred; they are computed from distances only when X, Y and Z
    // are incomplete.
    if (haveXyz) {
        addPoints(b, *x, *y, *z, x->unit == ORV_UnitMeter ? 1.0 : 0.001);
        if (const ORV_Channel *color = first(frame, ORV_ChannelIdColor)) addPointColors(b, *x, *y, *z, *color, context);
    } else if (distance) {
        pointsFromDistances(b, frame, *distance, context);
    }
    // `out` is a reference, so without the move the return would copy the whole message.
    return std::move(out);
}

} // namespace velmarix_viewer
