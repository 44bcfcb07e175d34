// A recording carries the lens data of the camera that made it: extra header
// lines between the frame count and the separator, which a reader of the ten
// standard lines skips. From the file alone the lens parameters come back
// (ORVreadMoxstreamLens, and the lens calls on a playback handle), so points
// of a played frame can be coloured with no camera attached.
#include "eth_fixture.h"

#include <velmarix/registration.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

using namespace ethtest;

namespace {

std::string tempFile(const char *name) {
    return (std::filesystem::temp_directory_path() /
            (std::string("velmarix_") + name + "_" + std::to_string(::getpid()) + ".moxstream"))
        .string();
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A reader that knows only the standard header: lines until the separator,
// the frame count key read, every other line ignored; then records of a
// length N, N bytes and N again up to the end of the file.
struct PlainReading {
    long long headerCount = -1;
    size_t records = 0;
    bool framingOk = true;
};
PlainReading readPlainly(const std::string &bytes) {
    PlainReading r;
    const std::string separator(94, '-');
    size_t pos = 0;
    for (;;) {
        const size_t end = bytes.find('\n', pos);
        if (end == std::string::npos) return r;
        const std::string line = bytes.substr(pos, end - pos);
        pos = end + 1;
        if (line == separator) break;
        long long n = 0;
        if (std::sscanf(line.c_str(), "Total frame count: %lld", &n) == 1) r.headerCount = n;
    }
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
        return v;
    };
    while (pos + 8 <= bytes.size()) {
        const uint32_t n = le32(pos);
        if (pos + 8 + n > bytes.size() || le32(pos + 4 + n) != n) {
            r.framingOk = false;
            break;
        }
        ORV_Frame *frame = nullptr;
        std::vector<uint8_t> block(bytes.begin() + long(pos) + 4, bytes.begin() + long(pos) + 4 + long(n));
        uint32_t length = n;
        if (ORVdeserializeFrame(&frame, block.data(), &length) != ORV_StatusOk) {
            r.framingOk = false;
            break;
        }
        ORVfreeFrame(&frame);
        pos += 8 + n;
        ++r.records;
    }
    return r;
}

struct Playback {
    ORV_WrapperInst *handle = nullptr;
    ORV_Status status;
    explicit Playback(const std::string &file) {
        ORV_Config config;
        ORVinitConfig(&config);
        config.deviceType = ORV_DeviceTypeGenericStream;
        config.moxstreamFilename = const_cast<char *>(file.c_str());
        config.frameQueueLength = 4;
        config.frameQueueMode = ORV_QueueModeDropOldest;
        status = ORVopen(&config, &handle);
    }
    ~Playback() {
        if (handle) ORVclose(&handle);
    }
};

TEST(RecordingLens, RecordingCarriesTheCamerasLensAndPlaysWithoutIt) {
    velmarix::sim::EthCameraOptions o;
    const uint16_t dataPort = freeUdpPort();
    o.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    o.imageMode = 5;
    Camera camera(o);
    Target target;
    target.udpControl(camera.cam.udpControlPort()).data(dataPort);
    target.config.verbosity = 1;
    const std::string file = tempFile("lens");
    ORV_IntrinsicData sets[2];
    ORV_ExtrinsicData transforms[2];
    {
        Opened opened(target);
        ASSERT_EQ(opened.status, ORV_StatusOk);
        uint32_t setLen = 2, transformLen = 2;
        ASSERT_EQ(ORVgetLensParameters(opened.handle, sets, &setLen, transforms, &transformLen), ORV_StatusOk);
        ORV_GrabbingConfig grab;
        ORVinitGrabbingConfig(&grab);
        grab.filename = const_cast<char *>(file.c_str());
        ASSERT_EQ(ORVstartGrabbing(opened.handle, &grab), ORV_StatusOk);
        // Frames queued while the recording started (it reads the device first)
        // are not in the file: only those that arrive from now on are.
        ASSERT_EQ(ORVflushFrameQueue(opened.handle), ORV_StatusOk);
        for (int i = 0; i < 6; ++i) {
            ORV_Frame *frame = nullptr;
            ASSERT_EQ(ORVgetFrame(opened.handle, &frame, 5000), ORV_StatusOk);
            ORVfreeFrame(&frame);
        }
        ASSERT_EQ(ORVstartGrabbing(opened.handle, nullptr), ORV_StatusOk);
    }

    // The plain reader reads every record the header counts.
    const std::string bytes = slurp(file);
    EXPECT_NE(bytes.find("\nLens model: 179e5ca30100"), std::string::npos); // tag words and version, little-endian
    EXPECT_NE(bytes.find("\nColor lens: 527ab22e"), std::string::npos);
    EXPECT_NE(bytes.find("\nColor undistorted: 1\n"), std::string::npos);
    const PlainReading plain = readPlainly(bytes);
    EXPECT_TRUE(plain.framingOk);
    EXPECT_GE(plain.records, 1u);
    EXPECT_EQ(plain.headerCount, static_cast<long long>(plain.records));

    ORV_MoxstreamLens lens;
    ASSERT_EQ(ORVreadMoxstreamLens(file.c_str(), &lens), ORV_StatusOk);
    EXPECT_EQ(lens.hasLensModel, 1);
    EXPECT_EQ(lens.hasIntrinsic[0] + lens.hasIntrinsic[1] + lens.hasExtrinsic[0], 3);
    EXPECT_EQ(lens.hasExtrinsic[1], 0);
    EXPECT_EQ(lens.hasColorLens, 1);
    EXPECT_EQ(lens.colorUndistorted, 1);
    EXPECT_EQ(std::memcmp(&lens.intrinsic[1], &sets[1], sizeof sets[1]), 0);
    EXPECT_EQ(std::memcmp(&lens.extrinsic[0], &transforms[0], sizeof transforms[0]), 0);

    // A playback handle answers the lens calls from the file, and its frames
    // take colour with them.
    Playback play(file);
    ASSERT_EQ(play.status, ORV_StatusOk);
    ORV_IntrinsicData fromFile[2];
    ORV_ExtrinsicData transformsFromFile[2];
    uint32_t setLen = 2, transformLen = 2;
    ASSERT_EQ(ORVgetLensParameters(play.handle, fromFile, &setLen, transformsFromFile, &transformLen), ORV_StatusOk);
    EXPECT_EQ(std::memcmp(fromFile, sets, sizeof sets), 0);
    ORV_IntrinsicData color;
    EXPECT_EQ(ORVreadMetrilusFromFlash(play.handle, &color), ORV_StatusOk);
    EXPECT_EQ(color.xRes, o.colorWidth);
    ASSERT_EQ(ORVsetLibParam(play.handle, ORV_LibParamStreamPos, 0), ORV_StatusOk);
    ORV_Frame *frame = nullptr;
    ASSERT_EQ(ORVgetFrame(play.handle, &frame, 5000), ORV_StatusOk);
    const ORV_Channel *ch[4] = {};
    for (uint8_t i = 0; i < frame->channelsLen; ++i) {
        const ORV_Channel *c = frame->channels[i];
        if (c->id == ORV_ChannelIdX) ch[0] = c;
        if (c->id == ORV_ChannelIdY) ch[1] = c;
        if (c->id == ORV_ChannelIdZ) ch[2] = c;
        if (c->id == ORV_ChannelIdColor) ch[3] = c;
    }
    ASSERT_TRUE(ch[0] && ch[1] && ch[2] && ch[3]);
    ORV_Registration *reg = nullptr;
    ASSERT_EQ(ORVcreateRegistration(&fromFile[1], &transformsFromFile[0],
                                    lens.colorUndistorted == 1 ? ORV_RegistrationFlagColorUndistorted : 0, &reg),
              ORV_StatusOk);
    std::vector<ORV_RegisteredPoint> pts(size_t(ch[0]->xRes) * ch[0]->yRes);
    ASSERT_EQ(ORVregisterPoints(reg, ch[0], ch[1], ch[2], ch[3], pts.data(), uint32_t(pts.size())), ORV_StatusOk);
    size_t seen = 0;
    for (const ORV_RegisteredPoint &p : pts) seen += p.view == ORV_PointViewSeen;
    EXPECT_GT(seen, pts.size() / 4); // the colour sensor sees about 60 of the depth sensor's 90 degrees
    ORVfreeRegistration(&reg);
    ORVfreeFrame(&frame);
    std::remove(file.c_str());
}

TEST(RecordingLens, OldRecordingsWithoutLensDataStillPlay) {
    // A recording from a camera without lens records: the standard header only.
    velmarix::sim::EthCameraOptions o;
    const uint16_t dataPort = freeUdpPort();
    o.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    o.lensRecords = false;
    Camera camera(o);
    Target target;
    target.udpControl(camera.cam.udpControlPort()).data(dataPort);
    target.config.verbosity = 0;
    const std::string file = tempFile("nolens");
    {
        Opened opened(target);
        ASSERT_EQ(opened.status, ORV_StatusOk);
        ORV_GrabbingConfig grab;
        ORVinitGrabbingConfig(&grab);
        grab.filename = const_cast<char *>(file.c_str());
        ASSERT_EQ(ORVstartGrabbing(opened.handle, &grab), ORV_StatusOk);
        // Frames queued while the recording started (it reads the device first)
        // are not in the file: only those that arrive from now on are.
        ASSERT_EQ(ORVflushFrameQueue(opened.handle), ORV_StatusOk);
        ORV_Frame *frame = nullptr;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(ORVgetFrame(opened.handle, &frame, 5000), ORV_StatusOk);
            ORVfreeFrame(&frame);
        }
        ASSERT_EQ(ORVstartGrabbing(opened.handle, nullptr), ORV_StatusOk);
    }
    const std::string bytes = slurp(file);
    EXPECT_EQ(bytes.find("Lens model: "), std::string::npos);
    ORV_MoxstreamLens lens;
    ASSERT_EQ(ORVreadMoxstreamLens(file.c_str(), &lens), ORV_StatusOk);
    EXPECT_EQ(lens.hasLensModel + lens.hasColorLens, 0);
    Playback play(file);
    ASSERT_EQ(play.status, ORV_StatusOk);
    ORV_IntrinsicData sets[2];
    uint32_t setLen = 2;
    EXPECT_EQ(ORVgetLensParameters(play.handle, sets, &setLen, nullptr, nullptr), ORV_StatusNotSupported);
    ASSERT_EQ(ORVsetLibParam(play.handle, ORV_LibParamStreamPos, 0), ORV_StatusOk);
    ORV_Frame *frame = nullptr;
    EXPECT_EQ(ORVgetFrame(play.handle, &frame, 5000), ORV_StatusOk);
    ORVfreeFrame(&frame);
    EXPECT_EQ(ORVreadMoxstreamLens("/nonexistent/velmarix.moxstream", &lens) == ORV_StatusOk, false);
    std::remove(file.c_str());
}

} // namespace
