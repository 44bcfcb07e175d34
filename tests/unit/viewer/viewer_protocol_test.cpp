// The viewer's pieces that need no server: the per-page outbox, the rule for
// which requests are served, the page's commands and the frame message.
#include "client_outbox.h"
#include "frame_message.h"
#include "page_command.h"
#include "request_origin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

using namespace velmarix_viewer;
using namespace std::chrono_literals;

namespace {

// The bytes are shared and const, so an outbox can hold a message without being able to alter it.
SharedBytes bytes(std::initializer_list<uint8_t> b) { return std::make_shared<const std::vector<uint8_t>>(b); }

TEST(ClientOutbox, KeepsOnlyTheNewestFrameAndSendsTextsFirst) {
    ClientOutbox box;
    box.putFrame(bytes({1}));
    box.putText("a");
    box.putFrame(bytes({2}));
    box.putFrame(bytes({3}));
    // Frame 2 replaces 1 and frame 3 replaces 2 before anything is taken, hence two replacements.
    // The text comes out first although a frame was put before it.
    EXPECT_EQ(box.replacedFrames(), 2u);
    auto first = box.take(0ms);
    ASSERT_TRUE(first && !first->binary);
    EXPECT_EQ(std::string(first->bytes->begin(), first->bytes->end()), "a");
    auto second = box.take(0ms);
    ASSERT_TRUE(second && second->binary);
    EXPECT_EQ((*second->bytes)[0], 3);
    // With a wait of zero, take returns empty at once when nothing can be sent.
    EXPECT_FALSE(box.take(0ms));
}

TEST(ClientOutbox, HoldsFramesBackUntilThePageDrawsOne) {
    ClientOutbox box;
    // Taking a frame uses up one place in flight, and only frameDrawn gives it back. After this
    // loop no place is left, so frame 7 has to wait in the box.
    for (unsigned i = 0; i < ClientOutbox::kFramesInFlight; ++i) {
        box.putFrame(bytes({static_cast<uint8_t>(i)}));
        ASSERT_TRUE(box.take(0ms)) << i;
    }
    box.putFrame(bytes({7}));
    box.putText("stats");
    auto text = box.take(0ms); // texts are not held back
    ASSERT_TRUE(text && !text->binary);
    EXPECT_FALSE(box.take(0ms));
    // Extra reports do not let more than the in-flight limit through.
    for (int i = 0; i < 10; ++i) box.frameDrawn();
    // The first put replaces the waiting frame 7, so each round has one frame to take. The count
    // of frames in flight must stop at zero: if surplus reports were saved up, the frame put after
    // this loop would get through as well.
    for (unsigned i = 0; i < ClientOutbox::kFramesInFlight; ++i) {
        box.putFrame(bytes({8}));
        ASSERT_TRUE(box.take(0ms)) << i;
    }
    box.putFrame(bytes({9}));
    EXPECT_FALSE(box.take(0ms));
}

TEST(ClientOutbox, DropsTheOldestTextsWhenFullAndCloseWakesTheSender) {
    ClientOutbox box;
    // Ten texts more than the box holds push out "0" to "9", which leaves "10" as the oldest.
    for (size_t i = 0; i < ClientOutbox::kMaxTexts + 10; ++i) box.putText(std::to_string(i));
    auto oldest = box.take(0ms);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(std::string(oldest->bytes->begin(), oldest->bytes->end()), "10");

    ClientOutbox idle;
    // The result starts out filled, so finding it empty later proves that take returned and
    // returned nothing.
    std::optional<Outgoing> result = Outgoing{};
    // take without a time waits until there is something to send or the box is closed. close may
    // run before or after the thread gets there, and both orders must end the wait.
    std::thread sender([&] { result = idle.take(); });
    idle.close();
    // The join comes before result is read, because until then the other thread may still write
    // it.
    sender.join();
    EXPECT_FALSE(result);
    idle.putFrame(bytes({1})); // after close nothing is kept
    EXPECT_FALSE(idle.take(0ms));
}

TEST(RequestOrigin, ServesOnlyTheServersOwnAddressAndPage) {
    struct Case {
        const char *bind;
        const char *host;
        const char *origin;
        bool websocket;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1:8080", nullptr, false, true},        // the user opens the page
        {"127.0.0.1", "127.0.0.1:8080", nullptr, true, false},        // a WebSocket must name its page
        {"127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:8080", true, true},
        {"127.0.0.1", "localhost:8080", "http://localhost:8080", true, true},
        {"127.0.0.1", "localhost:8080", "http://127.0.0.1:8080", true, false}, // origin differs from host
        {"127.0.0.1", "127.0.0.1:8080", "https://127.0.0.1:8080", true, false},
        {"127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:8080.evil.example", true, false},
        {"127.0.0.1", "127.0.0.1:8081", nullptr, false, false},       // another port
        {"127.0.0.1", "rebind.example:8080", nullptr, false, false},  // DNS rebinding
        {"127.0.0.1", "127.0.0.2:8080", nullptr, false, false},
        {"127.0.0.1", nullptr, nullptr, false, false},
        {"127.0.0.1", "127.0.0.1", nullptr, false, false},
        {"0.0.0.0", "192.168.1.5:8080", "http://192.168.1.5:8080", true, true},
        {"0.0.0.0", "localhost:8080", nullptr, false, true},
        {"0.0.0.0", "camera-pc:8080", nullptr, false, false},
        {"0.0.0.0", "999.1.1.1:8080", nullptr, false, false},
        {"192.168.1.5", "localhost:8080", nullptr, false, false},
        {"192.168.1.5", "192.168.1.5:8080", nullptr, false, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(requestAllowed({c.bind, 8080}, c.host, c.origin, c.websocket), c.allowed)
            << c.bind << " " << (c.host ? c.host : "(no host)") << " " << (c.origin ? c.origin : "(no origin)");
}

TEST(PageCommand, ReadsEachCommandAtTheEdgesOfItsRanges) {
    PageCommand c;
    std::string error;
    // Spaces between tokens, a trailing newline and any order of keys are accepted. 100000 is the
    // highest integration time; 100001 is among the refused texts below.
    ASSERT_TRUE(parsePageCommand(" { \"cmd\" : \"set\", \"name\":\"integrationTime\",\"value\":100000,\"id\":7}\n", c, error))
        << error;
    EXPECT_EQ(c.kind, CommandKind::Set);
    EXPECT_EQ(c.setting, Setting::IntegrationTime);
    EXPECT_EQ(c.value, 100000);
    EXPECT_EQ(c.id, 7);
    ASSERT_TRUE(parsePageCommand(R"({"cmd":"set","name":"frameRate","value":0.1})", c, error)) << error;
    EXPECT_FLOAT_EQ(static_cast<float>(c.value), 0.1f);
    // Numbers may use an exponent: -6.4e1 is -64, the lower end of the speed range.
    ASSERT_TRUE(parsePageCommand(R"({"cmd":"play","speed":-6.4e1})", c, error)) << error;
    EXPECT_EQ(c.speed, -64);
    // This is the largest signed 32-bit value. One more is refused below instead of wrapping
    // round.
    ASSERT_TRUE(parsePageCommand(R"({"cmd":"seek","frame":2147483647})", c, error)) << error;
    EXPECT_EQ(c.frame, 2147483647);
    ASSERT_TRUE(parsePageCommand(R"({"cmd":"record","on":false})", c, error)) << error;
    EXPECT_FALSE(c.on);
    ASSERT_TRUE(parsePageCommand(R"({"cm\/d":"get","cmd":"get"})", c, error) == false); // unknown key "cm/d"

    // The first entries lie outside a range or between whole numbers. The rest break JSON itself:
    // a leading zero, a point without digits, a lone minus, a missing brace, a trailing comma,
    // bytes after the object, and a control character inside a string.
    const char *refused[] = {
        R"({"cmd":"set","name":"integrationTime","value":100001})",
        R"({"cmd":"set","name":"frameRate","value":0.09})",
        R"({"cmd":"play","speed":64.5})",
        R"({"cmd":"seek","frame":2147483648})",
        R"({"cmd":"set","name":"frameMode","value":-0.5})",
        R"({"cmd":"set","name":"frameMode","value":01})",
        R"({"cmd":"set","name":"frameMode","value":1.})",
        R"({"cmd":"set","name":"frameMode","value":-})",
        R"({"cmd":"get")",
        R"({"cmd":"get",})",
        R"({"cmd":"get"})" "\x01",
        "{\"cmd\":\"g\x01t\"}",
    };
    for (const char *text : refused) {
        // Clearing first makes sure that the message checked below comes from this text and not
        // from an earlier one.
        error.clear();
        EXPECT_FALSE(parsePageCommand(text, c, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_LT(error.size(), 120u);
    }
    // The length bound counts the whole text, spaces included.
    const std::string command = R"({"cmd":"get"})";
    std::string padded = "{";
    // The command is 13 bytes. The opening brace, the spaces and the command from its second
    // character on add up to 1 + (kMaxCommandBytes - 13) + 12, exactly the limit. One more space
    // then makes the same command too long.
    padded.append(kMaxCommandBytes - command.size(), ' ');
    padded.append(command, 1);
    EXPECT_TRUE(parsePageCommand(padded, c, error)) << error;
    padded.insert(padded.begin() + 1, ' ');
    EXPECT_FALSE(parsePageCommand(padded, c, error));
}

// A frame on the stack whose channels point at the test's buffers.
struct FrameFixture {
    // Call add for every channel first, then build. Adding may move the ORV_Channel objects, so
    // pointers to them are taken only in build. The data pointers survive such growth, because
    // moving an inner vector keeps its heap block.
    std::vector<ORV_Channel> channels;
    std::vector<ORV_Channel *> pointers;
    std::vector<std::vector<uint8_t>> buffers;
    ORV_Frame frame{};

    void add(ORV_ChannelId id, uint16_t w, uint16_t h, ORV_DataFormat format, ORV_Unit unit, std::vector<uint8_t> data,
             uint32_t claimedLength = UINT32_MAX) {
        buffers.push_back(std::move(data));
        ORV_Channel c{};
        c.id = id;
        c.xRes = w;
        c.yRes = h;
        c.dataFormat = format;
        c.unit = unit;
        c.integrationTime = 321;
        c.modulationFrequency = 20000000;
        c.data = buffers.back().data();
        // UINT32_MAX stands for the true size. Any other value lets a channel claim a length that
        // differs from its buffer.
        c.dataLen = claimedLength == UINT32_MAX ? static_cast<uint32_t>(buffers.back().size()) : claimedLength;
        channels.push_back(c);
    }
    ORV_Frame &build() {
        buffers.reserve(16);
        pointers.clear();
        for (ORV_Channel &c : channels) pointers.push_back(&c);
        frame.channels = pointers.data();
        frame.channelsLen = static_cast<uint8_t>(pointers.size());
        // The reader below expects this counter in every message, at byte 12.
        frame.frameCounter = 42;
        frame.timeStamp = 123456;
        return frame;
    }
};

template <class T> std::vector<uint8_t> raw(const std::vector<T> &values) {
    // The elements are copied in the byte order of the host, the way a channel in memory holds
    // them.
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

struct Decoded {
    uint32_t integrationTime = 0;
    // The key is the channel kind in the message. As the tests use them, 1 is depth in
    // millimetres, 2 amplitude, 3 JPEG, 4 RGB bytes, 5 points and 6 point colours. A second
    // channel of the same kind would overwrite the first.
    std::map<uint16_t, std::vector<uint8_t>> data;
    std::map<uint16_t, std::array<uint32_t, 3>> shape; // width, height, parameter
};

uint32_t read32(const std::vector<uint8_t> &m, size_t at) {
    uint32_t v;
    // The copy avoids an unaligned 32-bit read and takes the host's byte order, whereas the 16-bit
    // fields are put together low byte first.
    std::memcpy(&v, &m[at], 4);
    return v;
}

// Reads the message as the page does; every length must fit.
Decoded decode(const std::vector<uint8_t> &m) {
    Decoded d;
    EXPECT_GE(m.size(), kFrameHeaderBytes);
    EXPECT_EQ(read32(m, 0), kFrameMagic);
    EXPECT_EQ(read32(m, 12), 42u);
    d.integrationTime = read32(m, 28);
    const unsigned count = m[6] | (m[7] << 8);
    size_t at = kFrameHeaderBytes;
    for (unsigned i = 0; i < count; ++i) {
        const uint16_t kind = static_cast<uint16_t>(m[at] | (m[at + 1] << 8));
        const uint32_t width = m[at + 4] | (m[at + 5] << 8), height = m[at + 6] | (m[at + 7] << 8);
        const uint32_t length = read32(m, at + 8);
        // Each channel header has to start on a multiple of four.
        EXPECT_EQ(at % 4, 0u);
        EXPECT_LE(at + kChannelHeaderBytes + length, m.size());
        d.data[kind].assign(m.begin() + static_cast<ptrdiff_t>(at + kChannelHeaderBytes),
                            m.begin() + static_cast<ptrdiff_t>(at + kChannelHeaderBytes + length));
        d.shape[kind] = {width, height, read32(m, at + 12)};
        // The length field holds the true size, while the next channel starts after padding to
        // four bytes: 7 bytes of data occupy (7 + 3) & ~3 = 8.
        at += kChannelHeaderBytes + ((length + 3) & ~3u);
    }
    // The channels must fill the message exactly, with no bytes left over.
    EXPECT_EQ(at, m.size());
    return d;
}

std::vector<float> floats(const std::vector<uint8_t> &b) {
    std::vector<float> f(b.size() / 4);
    std::memcpy(f.data(), b.data(), f.size() * 4);
    return f;
}

TEST(FrameMessage, ConvertsDepthToMillimetersAndPassesJpegThrough) {
    FrameFixture f;
    f.add(ORV_ChannelIdDistance, 2, 1, ORV_DataFormatFloat32, ORV_UnitMeter, raw(std::vector<float>{1.5f, 0.0f}));
    f.add(ORV_ChannelIdAmplitude, 2, 1, ORV_DataFormatUInt16, ORV_UnitUnitLess, raw(std::vector<uint16_t>{7, 65535}));
    const std::vector<uint8_t> jpeg = {0xff, 0xd8, 0x01, 0x02, 0xff, 0xd9, 0x00}; // 7 bytes: padding follows
    f.add(ORV_ChannelIdColor, 4, 4, ORV_DataFormatJpeg, ORV_UnitUnitLess, jpeg);
    const Decoded d = decode(encodeFrame(f.build(), {}));
    EXPECT_EQ(d.integrationTime, 321u);
    // 1.5 m becomes 1500 mm, and a distance of 0 stays 0.
    EXPECT_EQ(floats(d.data.at(1)), (std::vector<float>{1500.0f, 0.0f}));
    EXPECT_EQ(floats(d.data.at(2)), (std::vector<float>{7.0f, 65535.0f}));
    EXPECT_EQ(d.data.at(3), jpeg);
    ASSERT_TRUE(d.data.count(5)); // points from the distances with an assumed lens
    // Two pixels give two points of three floats, 12 bytes each.
    EXPECT_EQ(d.data.at(5).size(), 2u * 12u);
}

TEST(FrameMessage, ConvertsRgb565AndLeavesOutChannelsShorterThanTheirSize) {
    FrameFixture f;
    f.add(ORV_ChannelIdColor, 3, 1, ORV_DataFormatRgb565, ORV_UnitUnitLess, raw(std::vector<uint16_t>{0xF800, 0x07E0, 0xFFFF}));
    // 100 x 100 pixels of 2 bytes need 20000 bytes, so 64 are too few. The distance channel below
    // has its full 32 bytes but claims 16, and the claim decides. Without usable distances there
    // are no points either.
    f.add(ORV_ChannelIdAmplitude, 100, 100, ORV_DataFormatUInt16, ORV_UnitUnitLess, std::vector<uint8_t>(64));
    f.add(ORV_ChannelIdDistance, 4, 4, ORV_DataFormatUInt16, ORV_UnitMillimeter, std::vector<uint8_t>(32), 16); // lying length
    const Decoded d = decode(encodeFrame(f.build(), {}));
    // The 5 and 6 bit colour parts are stretched to the full range: 31 and 63 both become 255.
    EXPECT_EQ(d.data.at(4), (std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 255, 255, 255}));
    EXPECT_EQ(d.data.count(2), 0u);
    EXPECT_EQ(d.data.count(1), 0u);
    EXPECT_EQ(d.data.count(5), 0u);
}

TEST(FrameMessage, DecimatesXyzChannelsIntoPointsInMeters) {
    const uint16_t w = 200, h = 200; // 40000 pixels: every second one in both directions
    std::vector<int16_t> x(w * h), y(w * h), z(w * h);
    for (int i = 0; i < w * h; ++i) {
        // Each coordinate equals its pixel position in millimetres, so a point tells which pixel
        // it came from. The sign of y shows that signed values survive.
        x[i] = static_cast<int16_t>(i % w);
        y[i] = static_cast<int16_t>(-(i / w));
        z[i] = 1000;
    }
    FrameFixture f;
    f.add(ORV_ChannelIdX, w, h, ORV_DataFormatSInt16, ORV_UnitMillimeter, raw(x));
    f.add(ORV_ChannelIdY, w, h, ORV_DataFormatSInt16, ORV_UnitMillimeter, raw(y));
    f.add(ORV_ChannelIdZ, w, h, ORV_DataFormatSInt16, ORV_UnitMillimeter, raw(z));
    const Decoded d = decode(encodeFrame(f.build(), {}));
    // 200 / 2 gives 100 points each way, and the third number is that step of 2.
    EXPECT_EQ(d.shape.at(5), (std::array<uint32_t, 3>{100, 100, 2}));
    const std::vector<float> points = floats(d.data.at(5));
    ASSERT_EQ(points.size(), 100u * 100u * 3u);
    // n is 304. Grid column 4 and row 3 times the step are pixel column 8 and row 6, hence x = 8
    // mm = 0.008 m and y = -0.006 m.
    const size_t n = 3 * 100 + 4; // grid row 3, column 4: pixel (8, 6)
    EXPECT_FLOAT_EQ(points[3 * n], 0.008f);
    EXPECT_FLOAT_EQ(points[3 * n + 1], -0.006f);
    EXPECT_FLOAT_EQ(points[3 * n + 2], 1.0f);
    EXPECT_EQ(floats(d.data.at(1))[0], 1000.0f); // Z is the depth image when there are no distances
}

TEST(FrameMessage, ColoursEachPointWithWhatTheColourSensorSeesThere) {
    // A 4 x 2 grid of points on a plane at 1 m; the colour sensor (identity
    // transform, 8 x 4 pixels) sees the left half red and the right half
    // blue; the last point lies behind it (outside its view).
    const uint16_t w = 4, h = 2;
    std::vector<float> x(w * h), y(w * h), z(w * h, 1000.0f);
    // x runs over -300, -100, 100 and 300 mm, y over -100 and 100 mm.
    for (int i = 0; i < w * h; ++i) x[i] = (float(i % w) - 1.5f) * 200.0f, y[i] = (float(i / w) - 0.5f) * 200.0f;
    z[w * h - 1] = -1000.0f;
    std::vector<uint8_t> rgb(8 * 4 * 3);
    // Columns 0 to 3 set the red byte and columns 4 to 7 the blue one, each to 200.
    for (int i = 0; i < 8 * 4; ++i) rgb[3 * i + ((i % 8) < 4 ? 0 : 2)] = 200;
    FrameFixture f;
    f.add(ORV_ChannelIdX, w, h, ORV_DataFormatFloat32, ORV_UnitMillimeter, raw(x));
    f.add(ORV_ChannelIdY, w, h, ORV_DataFormatFloat32, ORV_UnitMillimeter, raw(y));
    f.add(ORV_ChannelIdZ, w, h, ORV_DataFormatFloat32, ORV_UnitMillimeter, raw(z));
    f.add(ORV_ChannelIdColor, 8, 4, ORV_DataFormatRgb24, ORV_UnitUnitLess, rgb);
    FrameContext context;
    context.haveColorCamera = true;
    context.colorLens.xRes = 8, context.colorLens.yRes = 4;
    // At 1 m the first point lands on column 10 * -0.3 + 3.5 = 0.5 and the fourth on 6.5. Both are
    // well inside their half, so rounding cannot change the expected colour.
    context.colorLens.fx = context.colorLens.fy = 10, context.colorLens.cx = 3.5f, context.colorLens.cy = 1.5f;
    context.depthToColor = ORV_ExtrinsicData{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}};
    const Decoded d = decode(encodeFrame(f.build(), context));
    ASSERT_TRUE(d.data.count(6));
    EXPECT_EQ(d.shape.at(6), (std::array<uint32_t, 3>{4, 2, 1}));
    const std::vector<uint8_t> &c = d.data.at(6);
    // Eight points have four bytes each, red, green, blue and a last byte that is 255 for a point
    // the sensor sees and 0 for one it does not. Bytes 12 to 15 therefore belong to the fourth
    // point, the right end of the first row.
    ASSERT_EQ(c.size(), 4u * 8u);
    EXPECT_EQ((std::vector<uint8_t>(c.begin(), c.begin() + 4)), (std::vector<uint8_t>{200, 0, 0, 255}));
    EXPECT_EQ((std::vector<uint8_t>(c.begin() + 12, c.begin() + 16)), (std::vector<uint8_t>{0, 0, 200, 255}));
    EXPECT_EQ(c[4 * 7 + 3], 0); // not seen
    // Without a colour sensor there are no per-point colours.
    EXPECT_EQ(decode(encodeFrame(f.build(), {})).data.count(6), 0u);
}

} // namespace
