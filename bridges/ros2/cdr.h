// ROS 2 messages as the bytes DDS carries: plain CDR (XCDR1), little-endian,
// behind the 4-byte encapsulation header 00 01 00 00. The same bytes are the
// payload of a DDS sample and of an MCAP message with encoding "cdr".
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmarix::ros2 {

// Appends CDR values to a byte buffer. Alignment counts from the first byte
// after the encapsulation header, as CDR's does: each primitive starts at a
// multiple of its own size (8 for 64-bit values in XCDR1).
class CdrWriter {
public:
    // Starts `out` (cleared, capacity kept) with the encapsulation header.
    explicit CdrWriter(std::vector<uint8_t> &out);

    void u8(uint8_t v) { put(&v, 1, 1); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u32(uint32_t v) { put(&v, 4, 4); }
    void i32(int32_t v) { put(&v, 4, 4); }
    void f64(double v) { put(&v, 8, 8); }
    // uint32 length counting the terminating NUL, the bytes, the NUL.
    void string(std::string_view s);
    // sequence<octet>: uint32 count, the bytes.
    void bytes(std::span<const uint8_t> data);
    // sequence<octet> whose bytes the caller fills in place: returns where
    // they go (valid until the next call).
    uint8_t *bytesInPlace(size_t count);
    // float64[N] (fixed array: no count).
    void f64Array(std::span<const double> values);
    // sequence<float64>.
    void f64Sequence(std::span<const double> values);

private:
    void align(size_t n);
    void put(const void *p, size_t size, size_t alignment);
    std::vector<uint8_t> &out_;
};

// builtin_interfaces/Time.
struct Time {
    int32_t sec = 0;
    uint32_t nanosec = 0;
    static Time fromNanoseconds(uint64_t ns) {
        return {int32_t(ns / 1000000000u), uint32_t(ns % 1000000000u)};
    }
    uint64_t nanoseconds() const { return uint64_t(uint32_t(sec)) * 1000000000u + nanosec; }
};

// std_msgs/Header.
struct Header {
    Time stamp;
    std::string frameId;
};

// sensor_msgs/Image. `data` is not owned: it must outlive serialization.
struct Image {
    Header header;
    uint32_t height = 0;
    uint32_t width = 0;
    std::string encoding; // "32FC1", "16UC1", "mono16", "rgb8"
    uint8_t isBigendian = 0;
    uint32_t step = 0;    // bytes per row
    std::span<const uint8_t> data;
};

// sensor_msgs/CompressedImage.
struct CompressedImage {
    Header header;
    std::string format; // "jpeg"
    std::span<const uint8_t> data;
};

// sensor_msgs/RegionOfInterest.
struct RegionOfInterest {
    uint32_t xOffset = 0, yOffset = 0, height = 0, width = 0;
    bool doRectify = false;
};

// sensor_msgs/CameraInfo.
struct CameraInfo {
    Header header;
    uint32_t height = 0;
    uint32_t width = 0;
    std::string distortionModel; // "plumb_bob", "rational_polynomial"
    std::vector<double> d;
    double k[9] = {};
    double r[9] = {};
    double p[12] = {};
    uint32_t binningX = 0, binningY = 0;
    RegionOfInterest roi;
};

// sensor_msgs/PointField.
struct PointField {
    enum : uint8_t { kInt8 = 1, kUint8, kInt16, kUint16, kInt32, kUint32, kFloat32, kFloat64 };
    std::string name;
    uint32_t offset = 0;
    uint8_t datatype = 0;
    uint32_t count = 1;
};

// sensor_msgs/PointCloud2. `data` is not owned.
struct PointCloud2 {
    Header header;
    uint32_t height = 0;
    uint32_t width = 0;
    std::vector<PointField> fields;
    bool isBigendian = false;
    uint32_t pointStep = 0;
    uint32_t rowStep = 0;
    std::span<const uint8_t> data;
    bool isDense = false;
};

// Each writes the whole sample (encapsulation header first) into `out`.
void serialize(const Image &m, std::vector<uint8_t> &out);
void serialize(const CompressedImage &m, std::vector<uint8_t> &out);
void serialize(const CameraInfo &m, std::vector<uint8_t> &out);
void serialize(const PointCloud2 &m, std::vector<uint8_t> &out);

// Parts, for messages that embed them.
void write(CdrWriter &w, const Time &t);
void write(CdrWriter &w, const Header &h);

} // namespace velmarix::ros2
