// The CDR bytes of the ROS 2 messages against bytes worked out by hand, and a
// camera frame turned into those messages.
#include "cdr.h"
#include "frame_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace velmarix::ros2;

namespace {

// Reads plain little-endian CDR back, with the same alignment rule (offsets
// count after the 4-byte encapsulation header).
struct Reader {
    // Held by reference, so the buffer must outlive the reader; callers put the result of bytesOf
    // in a named vector first.
    const std::vector<uint8_t> &b;
    size_t at = 4;
    // Moves to the next multiple of n counted from byte 4 of the buffer. With at = 13 and n = 4
    // the offset is 9, so 3 bytes are skipped and at becomes 16; an offset that is aligned already
    // skips none.
    void align(size_t n) { at += (n - (at - 4) % n) % n; }
    uint32_t u32() {
        align(4);
        uint32_t v;
        // Indexing the last byte with at() and stepping back checks the whole field at once: a
        // message that is too short throws instead of being read past its end.
        std::memcpy(&v, &b.at(at + 3) - 3, 4);
        at += 4;
        return v;
    }
    uint8_t u8() { return b.at(at++); }
    double f64() {
        align(8);
        double v;
        std::memcpy(&v, &b.at(at + 7) - 7, 8);
        at += 8;
        return v;
    }
    // The length on the wire counts the terminating NUL, so "ab" arrives as 3 and even an empty
    // string as 1. The result leaves the NUL out, and the second check makes sure that it was
    // there.
    std::string str() {
        const uint32_t n = u32();
        EXPECT_GE(n, 1u);
        std::string s(reinterpret_cast<const char *>(&b.at(at + n - 1)) - (n - 1), n - 1);
        EXPECT_EQ(b.at(at + n - 1), 0);
        at += n;
        return s;
    }
    // An octet sequence is a count followed directly by the bytes; single bytes need no alignment,
    // so nothing is skipped after the count.
    std::vector<uint8_t> bytes() {
        const uint32_t n = u32();
        std::vector<uint8_t> v(b.begin() + long(at), b.begin() + long(at + n));
        at += n;
        return v;
    }
    // Reads a std_msgs/Header and hands back the parts the caller asked for. It stops right after
    // the frame id's NUL; the next u32() skips the padding.
    void header(uint32_t *sec = nullptr, uint32_t *ns = nullptr, std::string *frame = nullptr) {
        // The two declarators are evaluated left to right, so seconds are read before nanoseconds
        // as they are on the wire.
        const uint32_t s = u32(), n = u32();
        const std::string f = str();
        if (sec) *sec = s;
        if (ns) *ns = n;
        if (frame) *frame = f;
    }
};

// Starts from an empty vector, so the result is one whole message with its encapsulation header at
// byte 0, which is what Reader expects.
std::vector<uint8_t> bytesOf(const FrameMessages &m, Topic t) {
    std::vector<uint8_t> b;
    m.serialize(t, b);
    return b;
}

// The two strings have lengths that leave the following field unaligned: "ab" with its NUL ends at
// offset 15, so height waits until 16, and "mono8" puts is_bigendian at 34, so step waits until
// 36.
TEST(Cdr, ImageBytes) {
    const uint8_t pixels[] = {7, 8};
    Image m{{{1, 2}, "ab"}, 1, 2, "mono8", 0, 2, pixels};
    std::vector<uint8_t> out;
    serialize(m, out);
    const std::vector<uint8_t> expected = {
        0x00, 0x01, 0x00, 0x00,                         // CDR little-endian
        1, 0, 0, 0, 2, 0, 0, 0,                         // stamp
        3, 0, 0, 0, 'a', 'b', 0, 0,                     // frame_id, one byte of padding
        1, 0, 0, 0, 2, 0, 0, 0,                         // height, width
        6, 0, 0, 0, 'm', 'o', 'n', 'o', '8', 0,         // encoding
        0, 0,                                           // is_bigendian, padding
        2, 0, 0, 0,                                     // step
        2, 0, 0, 0, 7, 8};                              // data
    EXPECT_EQ(out, expected);
}

// A negative second and the largest nanosecond value check the signed and unsigned halves of the
// stamp: -1 is four 0xFF bytes and 999999999 is 0x3B9AC9FF, lowest byte first.
TEST(Cdr, CompressedImageBytes) {
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF};
    CompressedImage m{{{-1, 999999999}, ""}, "jpeg", jpeg};
    std::vector<uint8_t> out;
    serialize(m, out);
    const std::vector<uint8_t> expected = {
        0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x9A, 0x3B,
        1, 0, 0, 0, 0, 0, 0, 0,                          // "" and 3 bytes of padding
        5, 0, 0, 0, 'j', 'p', 'e', 'g', 0, 0, 0, 0,       // format, padding
        3, 0, 0, 0, 0xFF, 0xD8, 0xFF};
    EXPECT_EQ(out, expected);
}

// The case is built so that the wrong origin for alignment shows. The count of d ends at offset
// 36, which needs 4 bytes of padding to reach 40; counted from the start of the buffer the same
// place is byte 40 and would get none.
TEST(Cdr, CameraInfoAlignsDoublesToEightBytesAfterTheEncapsulation) {
    CameraInfo m;
    m.height = 480, m.width = 640, m.distortionModel = "pb";
    m.d = {0.5};
    // Each matrix gets its own range of values (k 0 to 8, r 10 to 18, p 20 to 31), so swapped or
    // shifted elements cannot pass unnoticed.
    for (int i = 0; i < 9; ++i) m.k[i] = i, m.r[i] = 10 + i;
    for (int i = 0; i < 12; ++i) m.p[i] = 20 + i;
    m.binningX = 1, m.binningY = 2, m.roi = {3, 4, 5, 6, true};
    std::vector<uint8_t> out;
    serialize(m, out);
    // stamp 0..7, "" 8..12, height 16, width 20, "pb" 24..30, count 32, padding 36..39, d[0] 40.
    ASSERT_EQ(out.size(), 4u + 313u);
    uint32_t count;
    std::memcpy(&count, &out[4 + 32], 4);
    EXPECT_EQ(count, 1u);
    for (size_t i = 36; i < 40; ++i) EXPECT_EQ(out[4 + i], 0) << i;
    double d0, k8, p11;
    // The fixed-size arrays carry no count and follow d directly: k takes 72 bytes from offset 48,
    // r 72 from 120 and p 96 from 192. So k[8] is at 48 + 64 and p[11] at 192 + 88.
    std::memcpy(&d0, &out[4 + 40], 8);
    std::memcpy(&k8, &out[4 + 48 + 64], 8);
    std::memcpy(&p11, &out[4 + 192 + 88], 8);
    EXPECT_EQ(d0, 0.5);
    EXPECT_EQ(k8, 8.0);
    EXPECT_EQ(p11, 31.0);
    // After p come six 32-bit values, the two binnings and the four roi numbers, and then the
    // roi's flag as one byte: 25 bytes from offset 288, which gives the total of 313.
    const std::vector<uint8_t> tail = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 1};
    EXPECT_EQ(std::vector<uint8_t>(out.end() - 25, out.end()), tail);
}

// A sequence of structures has one count and then the members of each element in line, aligned one
// by one. The datatype byte therefore has 3 bytes of padding before the field's count, while
// is_dense, a single byte, follows the data at once.
TEST(Cdr, PointCloud2Bytes) {
    const uint8_t data[] = {1, 2, 3, 4};
    PointCloud2 m;
    m.height = 1, m.width = 1, m.fields = {{"x", 0, PointField::kFloat32, 1}};
    m.pointStep = 4, m.rowStep = 4, m.data = data, m.isDense = true;
    std::vector<uint8_t> out;
    serialize(m, out);
    const std::vector<uint8_t> expected = {
        0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
        1, 0, 0, 0, 1, 0, 0, 0,                 // height, width
        1, 0, 0, 0,                             // one field
        2, 0, 0, 0, 'x', 0, 0, 0,               // name, padding
        0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0,     // offset, datatype + padding, count
        0, 0, 0, 0,                             // is_bigendian + padding
        4, 0, 0, 0, 4, 0, 0, 0,                 // point_step, row_step
        4, 0, 0, 0, 1, 2, 3, 4, 1};             // data, is_dense
    EXPECT_EQ(out, expected);
}

TEST(Topics, NamesTypesAndDefinitions) {
    // topicName puts the leading slash in when it is missing and drops a trailing one, so a bare
    // "/" gives "/points" and not "//points".
    EXPECT_EQ(topicName("/velmarix", Topic::DepthImage), "/velmarix/depth/image_raw");
    EXPECT_EQ(topicName("cam1/", Topic::ColorCompressed), "/cam1/color/image_raw/compressed");
    EXPECT_EQ(topicName("/", Topic::Points), "/points");
    EXPECT_EQ(describe(Topic::DepthInfo).ddsType, "sensor_msgs::msg::dds_::CameraInfo_");
    // The refused names are an empty one, an empty part between slashes, a part that starts with a
    // digit, a hyphen, and a trailing slash. The last is stricter than topicName, which accepts
    // "cam1/".
    struct {
        const char *ns;
        bool ok;
    } cases[] = {{"/velmarix", true}, {"robot/cam_1", true}, {"/", true}, {"", false}, {"/a//b", false},
                 {"/1cam", false},    {"/cam-1", false},     {"/a/", false}};
    for (const auto &c : cases) EXPECT_EQ(validNamespace(c.ns), c.ok) << c.ns;
    // The definition starts with the message's own fields and appends a section for each type it
    // uses. Time is reached only through Header, so finding it shows that nested types are
    // followed more than one level.
    const std::string_view cloud = messageDefinition("sensor_msgs/msg/PointCloud2");
    EXPECT_EQ(cloud.substr(0, 23), "std_msgs/Header header\n");
    EXPECT_NE(cloud.find("\nMSG: sensor_msgs/PointField\n"), std::string_view::npos);
    EXPECT_NE(cloud.find("\nMSG: builtin_interfaces/Time\n"), std::string_view::npos);
    // A type that is not known gives an empty text, not an error.
    EXPECT_TRUE(messageDefinition("std_msgs/msg/String").empty());
}

// The device time is a 32-bit count of microseconds and the result is in nanoseconds. The first
// value maps to the anchor; from 0xFFFFF000 to 0x1000 is 0x2000 microseconds modulo 2^32, so the
// wrap adds 8192000 ns.
TEST(FrameClock, CountsWrapsAndReanchorsOnARestart) {
    FrameClock clock(1000000000000ull);
    EXPECT_EQ(clock.stamp(0xFFFFF000u), 1000000000000ull);
    EXPECT_EQ(clock.stamp(0x00001000u), 1000000000000ull + 0x2000ull * 1000); // wrapped
    // Taken as a wrap, this step back by 0x800 would be a jump of more than 71 minutes. The clock
    // keeps its last time instead and counts on from the new device value, so the next step adds
    // just 0x100 microseconds.
    EXPECT_EQ(clock.stamp(0x00000800u), 1000000000000ull + 0x2000ull * 1000); // restarted
    EXPECT_EQ(clock.stamp(0x00000900u), 1000000000000ull + 0x2100ull * 1000);
}

// A 2x2 frame: distances in millimetres (one pixel without return),
// amplitudes, X/Y/Z in metres and an RGB image.
struct FrameFixture {
    // Pixel 1 has no return. Pixel 3 holds 65535 mm here but a Z of 3.0 m below, so the depth
    // tests can tell which of the two sources a value came from.
    uint16_t dist[4] = {1000, 0, 2500, 65535};
    uint16_t amp[4] = {10, 20, 30, 40};
    float x[4] = {-0.1f, 0, 0.1f, 0.2f}, y[4] = {0.3f, 0, 0.4f, 0.5f}, z[4] = {1.0f, 0, 2.5f, 3.0f};
    uint8_t rgb[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ORV_Channel channels[6];
    // frame points to this list and the list to channels, all inside the fixture, so a copied
    // fixture would still refer to the original's members.
    ORV_Channel *list[6];
    ORV_Frame frame{};
    explicit FrameFixture(bool withXyz) {
        auto make = [](ORV_ChannelId id, ORV_DataFormat f, ORV_Unit u, void *data, uint32_t len) {
            ORV_Channel c{};
            c.id = id, c.xRes = 2, c.yRes = 2, c.dataFormat = f, c.unit = u;
            c.data = static_cast<uint8_t *>(data), c.dataLen = len;
            return c;
        };
        channels[0] = make(ORV_ChannelIdDistance, ORV_DataFormatUInt16, ORV_UnitMillimeter, dist, sizeof dist);
        channels[1] = make(ORV_ChannelIdAmplitude, ORV_DataFormatUInt16, ORV_UnitUnitLess, amp, sizeof amp);
        channels[2] = make(ORV_ChannelIdColor, ORV_DataFormatRgb24, ORV_UnitUnitLess, rgb, sizeof rgb);
        channels[3] = make(ORV_ChannelIdX, ORV_DataFormatFloat32, ORV_UnitMeter, x, sizeof x);
        channels[4] = make(ORV_ChannelIdY, ORV_DataFormatFloat32, ORV_UnitMeter, y, sizeof y);
        channels[5] = make(ORV_ChannelIdZ, ORV_DataFormatFloat32, ORV_UnitMeter, z, sizeof z);
        for (int i = 0; i < 6; ++i) list[i] = &channels[i];
        frame.channels = list;
        // X, Y and Z are the last three channels, so cutting the length to 3 gives a frame without
        // geometry and leaves the rest unchanged.
        frame.channelsLen = withXyz ? 6 : 3;
    }
};

// Runs both sources against both encodings. Pixel 3 decides the source: 65.535 m or 65535 from the
// distance, 3.0 m or 3000 from Z. The pixel without a return is NaN in metres and 0 in
// millimetres.
TEST(FrameConverter, DepthIsMeasuredDistanceWithoutGeometryAndZWithIt) {
    struct Case {
        bool xyz, mm;
        std::string encoding;
        std::vector<float> metres; // expected, NaN for none
        std::vector<uint16_t> millimetres;
    } cases[] = {
        {false, false, "32FC1", {1.0f, NAN, 2.5f, 65.535f}, {}},
        {false, true, "16UC1", {}, {1000, 0, 2500, 65535}},
        {true, false, "32FC1", {1.0f, NAN, 2.5f, 3.0f}, {}},
        {true, true, "16UC1", {}, {1000, 0, 2500, 3000}},
    };
    for (const Case &c : cases) {
        FrameFixture f(c.xyz);
        ConvertOptions o;
        o.depthMillimetres = c.mm;
        FrameConverter conv(o);
        FrameMessages out;
        // The time 5000000123 ns must split into 5 s and 123 ns. The mask asks for the depth image
        // alone, so the amplitude stays absent although the frame has it.
        conv.convert(f.frame, 5000000123ull, bit(Topic::DepthImage), out);
        ASSERT_TRUE(out.present[size_t(Topic::DepthImage)]);
        EXPECT_FALSE(out.present[size_t(Topic::AmplitudeImage)]); // not asked for
        const std::vector<uint8_t> bytes = bytesOf(out, Topic::DepthImage);
        Reader r{bytes};
        uint32_t sec, ns;
        std::string frameId;
        r.header(&sec, &ns, &frameId);
        EXPECT_EQ(sec, 5u);
        EXPECT_EQ(ns, 123u);
        EXPECT_EQ(frameId, "velmarix_depth_optical_frame");
        EXPECT_EQ(r.u32(), 2u);
        EXPECT_EQ(r.u32(), 2u);
        EXPECT_EQ(r.str(), c.encoding);
        EXPECT_EQ(r.u8(), 0);
        const uint32_t step = r.u32();
        const std::vector<uint8_t> data = r.bytes();
        if (c.mm) {
            EXPECT_EQ(step, 4u);
            ASSERT_EQ(data.size(), 8u);
            // The samples are little-endian: 2500 is stored as 0xC4, 0x09 and put together as 0xC4
            // | 0x09 << 8, where the shift binds first.
            for (size_t i = 0; i < 4; ++i) EXPECT_EQ(data[2 * i] | data[2 * i + 1] << 8, c.millimetres[i]) << i;
        } else {
            EXPECT_EQ(step, 8u);
            ASSERT_EQ(data.size(), 16u);
            for (size_t i = 0; i < 4; ++i) {
                float v;
                std::memcpy(&v, &data[4 * i], 4);
                // NaN is unequal to itself, so a pixel without a return needs its own test before
                // the comparison.
                if (std::isnan(c.metres[i])) EXPECT_TRUE(std::isnan(v)) << i;
                else EXPECT_FLOAT_EQ(v, c.metres[i]) << i;
            }
        }
    }
}

TEST(FrameConverter, PointsCarryPackedColourAndNaNForNoReturn) {
    FrameFixture f(true);
    FrameConverter conv;
    FrameMessages out;
    // Asking for all topics fills those the frame and the converter's settings can supply; the
    // others are marked absent, as the checks below show.
    conv.convert(f.frame, 0, kAllTopics, out);
    EXPECT_TRUE(out.present[size_t(Topic::AmplitudeImage)]);
    EXPECT_TRUE(out.present[size_t(Topic::ColorImage)]);
    EXPECT_FALSE(out.present[size_t(Topic::ColorCompressed)]); // no JPEG
    EXPECT_FALSE(out.present[size_t(Topic::DepthInfo)]);       // no lens parameters
    ASSERT_TRUE(out.present[size_t(Topic::Points)]);
    const std::vector<uint8_t> bytes = bytesOf(out, Topic::Points);
        Reader r{bytes};
    r.header();
    EXPECT_EQ(r.u32(), 2u);
    EXPECT_EQ(r.u32(), 2u);
    ASSERT_EQ(r.u32(), 4u);
    const char *names[] = {"x", "y", "z", "rgb"};
    // Four 32-bit floats packed without gaps, at offsets 0, 4, 8 and 12, give the point step of 16
    // and, for two columns, the row step of 32.
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.str(), names[i]);
        EXPECT_EQ(r.u32(), 4 * i);
        EXPECT_EQ(r.u8(), PointField::kFloat32);
        EXPECT_EQ(r.u32(), 1u);
    }
    EXPECT_EQ(r.u8(), 0);       // little-endian
    EXPECT_EQ(r.u32(), 16u);    // point step
    EXPECT_EQ(r.u32(), 32u);    // row step
    const std::vector<uint8_t> data = r.bytes();
    ASSERT_EQ(data.size(), 64u);
    EXPECT_EQ(r.u8(), 0);       // not dense: one point has no return
    float p[4];
    // Point 2 starts at byte 2 * 16. Here the colour image has the size of the depth image, so the
    // point takes pixel 2, whose 7, 8, 9 is packed as 0x00070809.
    std::memcpy(p, &data[32], 16);
    EXPECT_FLOAT_EQ(p[0], 0.1f);
    EXPECT_FLOAT_EQ(p[1], 0.4f);
    EXPECT_FLOAT_EQ(p[2], 2.5f);
    uint32_t packed;
    // The rgb field is declared as a float but holds packed bits, so it is compared as an integer.
    std::memcpy(&packed, &p[3], 4);
    EXPECT_EQ(packed, 0x00070809u);
    std::memcpy(p, &data[16], 16);
    EXPECT_TRUE(std::isnan(p[0]) && std::isnan(p[1]) && std::isnan(p[2]));
}

// With the colour camera known, a colour image of another size colours the
// points through the registration: each point takes the pixel it projects
// to; a point behind a nearer one on the same pixel, and a point without a
// return, get 0.
TEST(FrameConverter, PointsTakeTheirColourThroughTheColourCamera) {
    FrameFixture f(true);
    uint8_t rgb[8 * 8 * 3];
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            uint8_t *px = &rgb[(r * 8 + c) * 3];
            // Red tells which pixel was sampled: row 6, column 3 gives 63, or 0x3F. The largest
            // value is 77, so nothing is cut off in the byte.
            px[0] = uint8_t(10 * r + c), px[1] = 100, px[2] = 200;
        }
    f.channels[2].xRes = f.channels[2].yRes = 8;
    f.channels[2].data = rgb, f.channels[2].dataLen = sizeof rgb;
    ORV_IntrinsicData lens{};
    lens.xRes = lens.yRes = 8, lens.fx = lens.fy = 8, lens.cx = lens.cy = 3.5f;
    ORV_ExtrinsicData move{};
    // An identity rotation with the rest left at zero puts the colour camera in the depth camera's
    // place, so the projection depends on the lens alone.
    move.rotation[0] = move.rotation[4] = move.rotation[8] = 1;
    FrameConverter conv;
    conv.setColorCamera(lens, move, false);
    FrameMessages out;
    conv.convert(f.frame, 0, bit(Topic::Points), out);
    ASSERT_TRUE(out.present[size_t(Topic::Points)]);
    const std::vector<uint8_t> bytes = bytesOf(out, Topic::Points);
    Reader r{bytes};
    r.header();
    EXPECT_EQ(r.u32(), 2u);
    EXPECT_EQ(r.u32(), 2u);
    ASSERT_EQ(r.u32(), 4u); // x, y, z, rgb
    for (int i = 0; i < 4; ++i) r.str(), r.u32(), r.u8(), r.u32();
    r.u8(), r.u32(), r.u32();
    const std::vector<uint8_t> data = r.bytes();
    ASSERT_EQ(data.size(), 64u);
    // (-0.1, 0.3, 1.0) m lands on column 3, row 6; (0.1, 0.4, 2.5) on column
    // 4, row 5, in front of (0.2, 0.5, 3.0) on the same pixel.
    const uint32_t expected[4] = {0x003F64C8u, 0, 0x003664C8u, 0};
    for (int i = 0; i < 4; ++i) {
        uint32_t packed;
        // Point 0 projects to column 8 * -0.1 / 1.0 + 3.5 = 2.7 and row 8 * 0.3 / 1.0 + 3.5 = 5.9,
        // which round to 3 and 6. Points 2 and 3 both round to column 4, row 5, and the nearer one
        // keeps the colour.
        std::memcpy(&packed, &data[size_t(16 * i + 12)], 4);
        EXPECT_EQ(packed, expected[i]) << "point " << i;
    }
}

// The lens is chosen by resolution, not by position in the list: the set for 640x480 comes first,
// and its fx of 500 must not appear in the result.
TEST(FrameConverter, CameraInfoFromTheLensOfTheImageSize) {
    FrameFixture f(false);
    ORV_IntrinsicData lens[2] = {};
    lens[0].xRes = 640, lens[0].yRes = 480, lens[0].fx = 500; // another size: ignored
    lens[1].xRes = 2, lens[1].yRes = 2, lens[1].fx = 100, lens[1].fy = 101, lens[1].cx = 1, lens[1].cy = 0.5f;
    lens[1].k1 = 0.1f, lens[1].k2 = 0.2f, lens[1].k3 = 0.3f, lens[1].p1 = 0.01f, lens[1].p2 = 0.02f;
    FrameConverter conv;
    conv.setLens(lens, 2);
    FrameMessages out;
    conv.convert(f.frame, 0, bit(Topic::DepthInfo) | bit(Topic::ColorInfo), out);
    EXPECT_TRUE(out.present[size_t(Topic::ColorInfo)]); // the colour image is 2x2 here too
    ASSERT_TRUE(out.present[size_t(Topic::DepthInfo)]);
    const std::vector<uint8_t> bytes = bytesOf(out, Topic::DepthInfo);
        Reader r{bytes};
    r.header();
    EXPECT_EQ(r.u32(), 2u);
    EXPECT_EQ(r.u32(), 2u);
    EXPECT_EQ(r.str(), "plumb_bob");
    ASSERT_EQ(r.u32(), 5u);
    const float d[5] = {0.1f, 0.2f, 0.01f, 0.02f, 0.3f}; // k1 k2 p1 p2 k3
    // The coefficients are floats widened to double, so 0.1f is expected as double(0.1f), which is
    // not the double 0.1.
    for (float v : d) EXPECT_DOUBLE_EQ(r.f64(), double(v));
    // Row by row: fx, 0, cx, then 0, fy, cy, then 0, 0, 1. The four lens values all differ, so a
    // swapped pair would show.
    const double k[9] = {100, 0, 1, 0, 101, 0.5, 0, 0, 1};
    for (double v : k) EXPECT_DOUBLE_EQ(r.f64(), v);
}

} // namespace
