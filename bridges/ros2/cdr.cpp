/*
 * Turns the message structs into wire bytes through one append-only writer over the caller's
 * vector. Constructing the writer empties that vector and lays down the header; from then on the
 * vector's length is the only state, and padding is worked out from it. The order of calls in a
 * serialize overload is therefore the wire format: moving one changes the padding as well as the
 * layout.
 */
#include "cdr.h"

#include <bit>

static_assert(std::endian::native == std::endian::little, "the CDR writer stores values in host order");

namespace velmarix::ros2 {

namespace {
constexpr size_t kEncapsulation = 4;
} // namespace

CdrWriter::CdrWriter(std::vector<uint8_t> &out) : out_(out) {
    out_.clear();
    // CDR_LE (representation identifier 0x0001) and zero options.
    out_.insert(out_.end(), {0x00, 0x01, 0x00, 0x00});
}

void CdrWriter::align(size_t n) {
    // The header bytes do not count towards alignment. With 5 payload bytes and n = 4, pad is (4 -
    // 1) % 4 = 3; the outer modulo turns a full n into 0 when the position is already aligned.
    const size_t at = out_.size() - kEncapsulation;
    const size_t pad = (n - at % n) % n;
    out_.insert(out_.end(), pad, 0);
}

void CdrWriter::put(const void *p, size_t size, size_t alignment) {
    align(alignment);
    const auto *b = static_cast<const uint8_t *>(p);
    out_.insert(out_.end(), b, b + size);
}

void CdrWriter::string(std::string_view s) {
    u32(uint32_t(s.size() + 1));
    out_.insert(out_.end(), s.begin(), s.end());
    out_.push_back(0);
}

void CdrWriter::bytes(std::span<const uint8_t> data) {
    u32(uint32_t(data.size()));
    out_.insert(out_.end(), data.begin(), data.end());
}

uint8_t *CdrWriter::bytesInPlace(size_t count) {
    u32(uint32_t(count));
    const size_t at = out_.size();
    out_.resize(at + count);
    return out_.data() + at;
}

void CdrWriter::f64Array(std::span<const double> values) {
    // Only the first value can need padding; an empty span writes nothing at all.
    for (double v : values) f64(v);
}

void CdrWriter::f64Sequence(std::span<const double> values) {
    u32(uint32_t(values.size()));
    f64Array(values);
}

void write(CdrWriter &w, const Time &t) {
    w.i32(t.sec);
    w.u32(t.nanosec);
}

void write(CdrWriter &w, const Header &h) {
    write(w, h.stamp);
    w.string(h.frameId);
}

void serialize(const Image &m, std::vector<uint8_t> &out) {
    // The constant is an allowance for fixed fields, short strings and padding; a longer message
    // just makes the vector grow. `out` must not be the buffer that m.data views, since it is
    // cleared before the data is read.
    out.reserve(64 + m.header.frameId.size() + m.data.size());
    CdrWriter w(out);
    write(w, m.header);
    w.u32(m.height);
    w.u32(m.width);
    w.string(m.encoding);
    w.u8(m.isBigendian);
    w.u32(m.step);
    w.bytes(m.data);
}

void serialize(const CompressedImage &m, std::vector<uint8_t> &out) {
    out.reserve(48 + m.header.frameId.size() + m.data.size());
    CdrWriter w(out);
    write(w, m.header);
    w.string(m.format);
    w.bytes(m.data);
}

void serialize(const CameraInfo &m, std::vector<uint8_t> &out) {
    CdrWriter w(out);
    write(w, m.header);
    w.u32(m.height);
    w.u32(m.width);
    w.string(m.distortionModel);
    w.f64Sequence(m.d);
    w.f64Array(m.k);
    w.f64Array(m.r);
    w.f64Array(m.p);
    w.u32(m.binningX);
    w.u32(m.binningY);
    w.u32(m.roi.xOffset);
    w.u32(m.roi.yOffset);
    w.u32(m.roi.height);
    w.u32(m.roi.width);
    w.boolean(m.roi.doRectify);
}

void serialize(const PointCloud2 &m, std::vector<uint8_t> &out) {
    out.reserve(128 + m.header.frameId.size() + m.data.size());
    CdrWriter w(out);
    write(w, m.header);
    w.u32(m.height);
    w.u32(m.width);
    w.u32(uint32_t(m.fields.size()));
    for (const PointField &f : m.fields) {
        w.string(f.name);
        w.u32(f.offset);
        w.u8(f.datatype);
        w.u32(f.count);
    }
    w.boolean(m.isBigendian);
    w.u32(m.pointStep);
    w.u32(m.rowStep);
    w.bytes(m.data);
    w.boolean(m.isDense);
}

} // namespace velmarix::ros2
