// `velmarix publish` seen by DDS implementations we did not write. A simulated
// camera runs in this process; the program publishes its frames; then
//  - Cyclone DDS's built-in discovery topics show the topic and type names
//    ROS 2 expects, with the sensor-data QoS;
//  - a Fast DDS subscriber receives depth images and point clouds and checks
//    every pixel against the frame the simulator sent at that time stamp;
//  - the settings topics answer range-checked requests.
// Discovery stays on 127.0.0.1 (cyclonedds-loopback.xml; Fast DDS: loopback
// transport and unicast peers only).
#include "cdr.h"
#include "sensor_msgs.h"
#include "velmarix_msgs.h"

#include <dds/dds.h>
#include <ethcam/ethcam.h>
#include <velmarix/velmarix.h>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn, so that the program inherits the CYCLONEDDS_URI set by the fixture.
extern char **environ;

namespace {

namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

// Binds to port 0, which lets the kernel choose, and reads the choice back. The socket is closed
// again before returning, so that another socket can bind the port; 0 means that no port could be
// had.
uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Plain little-endian CDR read back (offsets after the 4-byte encapsulation).
struct Cdr {
    // A reference to the received sample, which must outlive the reader. Reads beyond the end give
    // 0, an empty string or a null pointer, so a short sample fails the checks of the tests and
    // does not end them with an exception.
    const std::vector<uint8_t> &b;
    size_t at = 4;
    void align(size_t n) { at += (n - (at - 4) % n) % n; }
    uint32_t u32() {
        align(4);
        uint32_t v = 0;
        if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
        // Advances even when the value was missing, so later reads stay beyond the end too and
        // cannot pick up bytes from the wrong place.
        at += 4;
        return v;
    }
    uint8_t u8() { return at < b.size() ? b[at++] : 0; }
    std::string str() {
        const uint32_t n = u32();
        // The count includes the NUL, which is dropped. A count of 0 must be caught first, as n -
        // 1 would wrap round.
        std::string s = n && at + n <= b.size() ? std::string(reinterpret_cast<const char *>(b.data() + at), n - 1) : "";
        at += n;
        return s;
    }
    // Gives a view into the sample, not a copy. When the data is cut short the pointer is null but
    // the count is still the one stated in the message, so test the pointer before using the
    // length.
    std::pair<const uint8_t *, uint32_t> bytes() {
        const uint32_t n = u32();
        const uint8_t *p = at + n <= b.size() ? b.data() + at : nullptr;
        at += n;
        return {p, n};
    }
};

// A Fast DDS type that keeps each sample's serialized bytes as they came.
struct Raw {
    std::vector<uint8_t> bytes;
};
// Lets Fast DDS match the publisher's writers by type name without generated code for the
// messages. It serves readers only: serialize() and getKey() report failure, and the bytes are
// decoded later with Cdr.
class RawType : public fdds::TopicDataType {
public:
    explicit RawType(const char *name) {
        setName(name);
        // The largest sample the type admits, 8 MiB. The readers below use a dynamic memory mode,
        // so this is not set aside for each sample.
        m_typeSize = 8u << 20;
        // Without a key a topic is a single instance, so the readers' history depth counts samples
        // of the whole topic.
        m_isGetKeyDefined = false;
    }
    bool serialize(void *, eprosima::fastrtps::rtps::SerializedPayload_t *) override { return false; }
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t *p, void *data) override {
        // The payload includes the 4-byte encapsulation header, which is why Cdr starts at 4 and
        // the stamp is found at bytes 4 to 11.
        static_cast<Raw *>(data)->bytes.assign(p->data, p->data + p->length);
        return true;
    }
    std::function<uint32_t()> getSerializedSizeProvider(void *) override {
        return [] { return 0u; };
    }
    void *createData() override { return new Raw; }
    // Must match createData(): deleting through void * would not run the vector's destructor.
    void deleteData(void *d) override { delete static_cast<Raw *>(d); }
    bool getKey(void *, eprosima::fastrtps::rtps::InstanceHandle_t *, bool) override { return false; }
};

// One simulated camera and one publishing process serve the tests that run in this process. The
// order of the set-up matters: Cyclone's configuration goes into the environment first, the camera
// must answer before its lens is read, and the program starts last, when both ports are known.
class PublishInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before a participant is made here and before the program is spawned, as Cyclone
        // reads it when a domain is created and the child takes over the environment.
        setenv("CYCLONEDDS_URI", "file://" VELMARIX_CYCLONE_CONFIG, 1);
        // Tests run in parallel processes: each its own domain and namespace.
        domain_ = 10 + unsigned(getpid()) % 90;
        // The domain has just 90 values, so pids 1000 and 1090 both get domain 20; the pid in the
        // namespace keeps their topics apart even then.
        base_ = "/velmarix" + std::to_string(getpid());
        velmarix::sim::EthCameraOptions o;
        // Chosen here because both sides need it: the camera sends its frames to this port and the
        // program is told to listen on it.
        const uint16_t dataPort = freeUdpPort();
        o.tcpControl.reset();
        o.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
        camera_ = new velmarix::sim::EthCamera(o);
        std::string error;
        ASSERT_TRUE(camera_->start(&error)) << error;
        // The lens parameters the publisher will read from the camera's flash: its depth image is Z.
        {
            // The configuration keeps a pointer to these bytes, so they have to stay valid while
            // it is in use.
            static uint8_t loopback[4] = {127, 0, 0, 1};
            ORV_Config c;
            ORVinitConfig(&c);
            c.deviceType = ORV_DeviceTypeGenericEth;
            c.udpControlOutIpAddr = loopback, c.udpControlOutIpAddrLen = 4;
            c.udpControlOutPort = camera_->udpControlPort();
            ORV_WrapperInst *h = nullptr;
            ASSERT_EQ(ORVopen(&c, &h), ORV_StatusOk);
            ORV_IntrinsicData sets[2] = {};
            // Goes in as the room in sets and comes back as the number of sets filled, which
            // bounds the search below.
            uint32_t n = 2;
            ASSERT_EQ(ORVgetLensParameters(h, sets, &n, nullptr, nullptr), ORV_StatusOk);
            // Closed before the program is spawned, so that this handle and the program's do not
            // use the camera at the same time.
            ORVclose(&h);
            for (uint32_t i = 0; i < n; ++i)
                if (sets[i].xRes == o.width && sets[i].yRes == o.height) lens_ = sets[i];
            // lens_ starts out as zeros, so a zero fx means that no set had the depth image's
            // size. The depth test would then have no rays to compute its expected Z from.
            ASSERT_NE(lens_.fx, 0.0f);
        }
        const std::string control = "127.0.0.1:" + std::to_string(camera_->udpControlPort());
        const std::string data = "127.0.0.1:" + std::to_string(dataPort);
        const std::string dom = std::to_string(domain_);
        // Two options carry the later checks: --depth-mm gives the 16UC1 images, and --stamp
        // device puts the camera's time in the headers, from which the tests rebuild the frame
        // that was sent.
        std::vector<std::string> args = {VELMARIX_PROGRAM, "publish",  "--control-udp", control, "--data", data,
                                         "--domain",       dom,        "--depth-mm",    "--stamp", "device", "--ns", base_,
                                         "--seconds",      "120",      "--verbose",     "0"};
        // The pointers lead into the strings of args, so args must not change from here on. The
        // list has to end with a null pointer.
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself, so anything but 0 is a failure.
        ASSERT_EQ(posix_spawn(&child_, VELMARIX_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
    }
    static void TearDownTestSuite() {
        // child_ is still 0 when the set-up stopped early, and kill() with pid 0 would signal the
        // whole process group, this test included.
        if (child_ > 0) {
            ::kill(child_, SIGTERM);
            int status = 0;
            ::waitpid(child_, &status, 0);
            // The program has to catch SIGTERM and exit with 0; being ended by the signal itself
            // fails WIFEXITED.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "velmarix publish ended with " << status;
        }
        // After the child has been waited for, so the camera is there until the program has ended.
        // The pointer is null if the set-up never got this far, which delete accepts.
        delete camera_;
    }
    // ROS 2 puts "rt" before a topic's name on DDS. base_ brings its own slash, so pid 123 gives
    // "rt/velmarix123/points".
    static std::string ns(const char *suffix) { return "rt" + base_ + "/" + suffix; }

    static inline unsigned domain_ = 0;
    static inline std::string base_;
    static inline pid_t child_ = 0;
    static inline velmarix::sim::EthCamera *camera_ = nullptr;
    static inline ORV_IntrinsicData lens_{};
};

TEST_F(PublishInterop, CycloneSeesRosTopicAndTypeNamesWithSensorDataQos) {
    const dds_entity_t pp = dds_create_participant(domain_, nullptr, nullptr);
    ASSERT_GT(pp, 0);
    // Each sample of this built-in topic describes one writer found in the domain, with its topic,
    // type and QoS. No message data is received here.
    const dds_entity_t reader = dds_create_reader(pp, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
    ASSERT_GT(reader, 0);
    const std::map<std::string, std::string> expected = {
        {ns("depth/image_raw"), "sensor_msgs::msg::dds_::Image_"},
        {ns("amplitude/image_raw"), "sensor_msgs::msg::dds_::Image_"},
        {ns("color/image_raw"), "sensor_msgs::msg::dds_::Image_"},
        {ns("color/image_raw/compressed"), "sensor_msgs::msg::dds_::CompressedImage_"},
        {ns("depth/camera_info"), "sensor_msgs::msg::dds_::CameraInfo_"},
        {ns("color/camera_info"), "sensor_msgs::msg::dds_::CameraInfo_"},
        {ns("points"), "sensor_msgs::msg::dds_::PointCloud2_"},
        {ns("settings/reply"), "velmarix_msgs::msg::dds_::SettingReply_"},
    };
    std::map<std::string, std::string> seen;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (seen.size() < expected.size() && Clock::now() < deadline) {
        // Null pointers make dds_take lend its own memory, which is why the samples go back
        // through dds_return_loan.
        void *samples[16] = {};
        dds_sample_info_t infos[16];
        const dds_return_t n = dds_take(reader, samples, infos, 16, 16);
        for (dds_return_t i = 0; i < n; ++i) {
            const auto *e = static_cast<const dds_builtintopic_endpoint_t *>(samples[i]);
            // Samples without valid data tell of a writer that went away, and other writers in the
            // domain are not of interest. Taking them must not count towards the expected number,
            // which ends the loop.
            if (!infos[i].valid_data || !expected.count(e->topic_name)) continue;
            seen[e->topic_name] = e->type_name;
            // The reply topic is no sensor stream: the settings test reads it with a reliable
            // reader, which would not match a best-effort writer.
            if (std::string(e->topic_name) != ns("settings/reply")) {
                dds_reliability_kind_t rel;
                dds_duration_t blocking;
                dds_durability_kind_t dur;
                ASSERT_TRUE(dds_qget_reliability(e->qos, &rel, &blocking));
                ASSERT_TRUE(dds_qget_durability(e->qos, &dur));
                EXPECT_EQ(rel, DDS_RELIABILITY_BEST_EFFORT) << e->topic_name;
                EXPECT_EQ(dur, DDS_DURABILITY_VOLATILE) << e->topic_name;
            }
        }
        if (n > 0) dds_return_loan(reader, samples, n);
        else std::this_thread::sleep_for(std::chrono::milliseconds(50)); // discovery has no event to wait on here
    }
    // Comparing the whole maps makes the failure text name a topic that never appeared or has the
    // wrong type.
    EXPECT_EQ(seen, expected);
    dds_delete(pp);
}

TEST_F(PublishInterop, FastDdsReceivesEveryDepthPixelAndPointAsTheCameraSentThem) {
    auto *factory = fdds::DomainParticipantFactory::get_instance();
    fdds::DomainParticipantQos pq;
    pq.name("velmarix_interop_test");
    // The built-in transports would also use shared memory and the other network interfaces; what
    // remains is the UDP transport below, restricted to loopback.
    pq.transport().use_builtin_transports = false;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList.emplace_back("127.0.0.1");
    // An image arrives as a burst of many fragments. Delivery is best effort, so one dropped
    // fragment loses the whole sample, and a large socket buffer makes that less likely.
    udp->receiveBufferSize = 8u << 20;
    pq.transport().user_transports.push_back(udp);
    eprosima::fastrtps::rtps::Locator_t loop;
    loop.kind = LOCATOR_KIND_UDPv4;
    eprosima::fastrtps::rtps::IPLocator::setIPv4(loop, "127.0.0.1");
    // With unicast locators given and no multicast ones, the participants find each other through
    // this peer address.
    pq.wire_protocol().builtin.initialPeersList.push_back(loop);
    pq.wire_protocol().builtin.metatrafficUnicastLocatorList.push_back(loop);
    pq.wire_protocol().default_unicast_locator_list.push_back(loop);
    // Announces every 0.2 s, so matching does not wait long whichever side is up first.
    pq.wire_protocol().builtin.discovery_config.leaseDuration_announcementperiod = {0, 200000000};
    fdds::DomainParticipant *pp = factory->create_participant(domain_, pq);
    ASSERT_NE(pp, nullptr);
    // TypeSupport takes ownership of the pointer. The name must be the same here, in create_topic
    // and at the publisher, or the endpoints do not match.
    fdds::TypeSupport image(new RawType("sensor_msgs::msg::dds_::Image_"));
    fdds::TypeSupport cloud(new RawType("sensor_msgs::msg::dds_::PointCloud2_"));
    ASSERT_EQ(image.register_type(pp), ReturnCode_t::RETCODE_OK);
    ASSERT_EQ(cloud.register_type(pp), ReturnCode_t::RETCODE_OK);
    fdds::Topic *depthTopic = pp->create_topic(ns("depth/image_raw"), "sensor_msgs::msg::dds_::Image_", fdds::TOPIC_QOS_DEFAULT);
    fdds::Topic *pointsTopic = pp->create_topic(ns("points"), "sensor_msgs::msg::dds_::PointCloud2_", fdds::TOPIC_QOS_DEFAULT);
    ASSERT_TRUE(depthTopic && pointsTopic);
    fdds::Subscriber *sub = pp->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    fdds::DataReaderQos rq = fdds::DATAREADER_QOS_DEFAULT;
    // Has to be no stronger than what the writers offer; a reliable reader would not be matched
    // with them and would receive nothing.
    rq.reliability().kind = fdds::BEST_EFFORT_RELIABILITY_QOS;
    rq.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
    rq.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
    rq.history().depth = 5;
    // Sizes the memory by the samples that arrive; a preallocating mode would reserve the type's
    // full 8 MiB for each.
    rq.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    fdds::DataReader *depthReader = sub->create_datareader(depthTopic, rq);
    fdds::DataReader *pointsReader = sub->create_datareader(pointsTopic, rq);
    ASSERT_TRUE(depthReader && pointsReader);

    constexpr size_t kWanted = 5;
    // A second sample with the same stamp is not inserted, so the sizes count different frames.
    std::map<uint64_t, std::vector<uint8_t>> depths, clouds; // by stamp
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((depths.size() < kWanted || clouds.size() < kWanted) && Clock::now() < deadline) {
        // Waits on the depth reader alone and ignores the result: both readers are emptied in each
        // round, so points are looked for at least about every 0.2 s.
        depthReader->wait_for_unread_message({0, 200000000});
        for (auto [reader, into] : {std::pair{depthReader, &depths}, std::pair{pointsReader, &clouds}}) {
            Raw raw;
            fdds::SampleInfo info;
            while (reader->take_next_sample(&raw, &info) == ReturnCode_t::RETCODE_OK)
                if (info.valid_data && raw.bytes.size() > 12) {
                    uint32_t sec, nsec;
                    std::memcpy(&sec, &raw.bytes[4], 4);
                    std::memcpy(&nsec, &raw.bytes[8], 4);
                    // Widened to 64 bits before multiplying, as 5 s in nanoseconds is already more
                    // than 32 bits hold. The bytes are moved out; the next deserialize() fills the
                    // vector again.
                    into->emplace(uint64_t(sec) * 1000000000u + nsec, std::move(raw.bytes));
                }
        }
    }
    ASSERT_GE(depths.size(), kWanted);
    ASSERT_GE(clouds.size(), kWanted);

    // Depth: Z of the frame the camera sent at that time stamp (its distances
    // along the lens's rays), pixel for pixel, in 16UC1 millimetres.
    for (const auto &[stamp, bytes] : depths) {
        Cdr c{bytes};
        c.u32(), c.u32();
        EXPECT_EQ(c.str(), "velmarix_depth_optical_frame");
        const uint32_t height = c.u32(), width = c.u32();
        EXPECT_EQ(c.str(), "16UC1");
        EXPECT_EQ(c.u8(), 0);
        EXPECT_EQ(c.u32(), width * 2);
        const auto [data, length] = c.bytes();
        ASSERT_TRUE(data);
        ASSERT_EQ(length, width * height * 2);
        // Rebuilds the frame from the stamp alone, converted from nanoseconds to the camera's
        // microseconds: 5000000000 becomes 5000000. No record of the sent frames is needed.
        std::vector<uint8_t> block = camera_->frameBlockAt(0, 0, uint32_t(stamp / 1000), 0);
        ORV_Frame *frame = nullptr;
        ASSERT_EQ(ORVparseFrame(nullptr, block.data(), uint32_t(block.size()), &frame), ORV_StatusOk);
        ORV_Channel *distance = nullptr;
        for (uint8_t i = 0; i < frame->channelsLen; ++i)
            if (frame->channels[i]->id == ORV_ChannelIdDistance) distance = frame->channels[i];
        ASSERT_TRUE(distance);
        ASSERT_EQ(distance->unit, ORV_UnitMillimeter);
        ASSERT_EQ(size_t(distance->xRes) * distance->yRes, size_t(width) * height);
        ORV_Channel *x = nullptr, *y = nullptr, *z = nullptr;
        // The camera measures along each pixel's ray while the image holds Z, so the raw distances
        // cannot be compared directly. The conversion uses the lens read in the set-up.
        ASSERT_EQ(ORVdistancesToXYZ(distance, &lens_, &x, &y, &z), ORV_StatusOk);
        size_t wrong = 0;
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            float zi;
            std::memcpy(&zi, z->data + 4 * i, 4);
            const double mm = double(zi);
            // The expected value is rounded and limited to 16 bits: 1234.6 gives 1235 and 70000
            // gives 65535. A value that is not finite or not above 0 gives 0. Multiplying by 1.0
            // turns the long into the double that std::min needs.
            const uint16_t expected = std::isfinite(mm) && mm > 0 ? uint16_t(std::min(65535.0, std::lround(mm) * 1.0)) : 0;
            uint16_t got;
            std::memcpy(&got, data + 2 * i, 2);
            // Z within a float's rounding of half a millimetre may round either way.
            const bool halfway = std::fabs(mm - std::floor(mm) - 0.5) < 1e-3;
            // For 1234.4996 mm both 1234 and 1235 pass; further from the half only the rounded
            // value does. Mismatches are counted, so a bad image gives one message and not one for
            // each pixel.
            wrong += !(got == expected || (halfway && (got == uint16_t(std::floor(mm)) || got == uint16_t(std::ceil(mm)))));
        }
        ORVfreeChannel(&x), ORVfreeChannel(&y), ORVfreeChannel(&z);
        ORVfreeFrame(&frame);
        EXPECT_EQ(wrong, 0u) << "depth image at " << stamp;
        // Cyclone's serialization of the sample is byte for byte the one the MCAP export writes.
        velmarix::ros2::Image m{{velmarix::ros2::Time::fromNanoseconds(stamp), "velmarix_depth_optical_frame"},
                                height, width, "16UC1", 0, width * 2, {data, length}};
        // The pixels put in are the received ones, so the comparison is about layout: the
        // encapsulation, padding, string lengths and order of the fields.
        std::vector<uint8_t> ours;
        velmarix::ros2::serialize(m, ours);
        EXPECT_EQ(ours, bytes);
    }
    // Points: each along its pixel's ray at the distance the camera measured,
    // NaN where it saw nothing.
    size_t checked = 0;
    for (const auto &[stamp, bytes] : clouds) {
        Cdr c{bytes};
        c.u32(), c.u32(), c.str();
        const uint32_t height = c.u32(), width = c.u32();
        const uint32_t fields = c.u32();
        ASSERT_EQ(fields, 3u); // x, y, z: the colour image has another size
        // Skips name, offset, datatype and count of each field; the point step of 12 checked below
        // is what three packed 32-bit floats give.
        for (uint32_t i = 0; i < fields; ++i) c.str(), c.u32(), c.u8(), c.u32();
        EXPECT_EQ(c.u8(), 0);
        const uint32_t step = c.u32();
        c.u32();
        const auto [data, length] = c.bytes();
        ASSERT_EQ(step, 12u);
        ASSERT_TRUE(data && length == size_t(width) * height * step);
        std::vector<uint8_t> block = camera_->frameBlockAt(0, 0, uint32_t(stamp / 1000), 0);
        ORV_Frame *frame = nullptr;
        ASSERT_EQ(ORVparseFrame(nullptr, block.data(), uint32_t(block.size()), &frame), ORV_StatusOk);
        uint8_t *d = nullptr;
        ORV_DataFormat format;
        ORV_Unit unit;
        uint16_t w = 0, h = 0;
        // Here the raw distances are the reference, without the lens: the length of a point's
        // vector must equal the distance measured along its ray.
        ASSERT_EQ(ORVgetDistances(frame, &d, &format, &unit, &w, &h), ORV_StatusOk);
        size_t wrong = 0;
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            float p[3];
            std::memcpy(p, data + i * 12, 12);
            uint16_t mm;
            std::memcpy(&mm, d + 2 * i, 2);
            // A distance of 0 means no return, and then all three coordinates must be NaN.
            if (mm == 0) {
                wrong += !(std::isnan(p[0]) && std::isnan(p[1]) && std::isnan(p[2]));
            } else {
                // Metres to millimetres: the point (0.3, 0.4, 1.2) has length 1.3 and stands for
                // 1300.
                const double r = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]) * 1000;
                // The tolerance grows with the distance as float rounding does, to 0.06 mm at 5000
                // mm. The sign of Z is tested too, as a point mirrored behind the camera has the
                // same length. A NaN fails the comparison and is counted.
                wrong += !(std::fabs(r - mm) < 0.01 + mm * 1e-5 && p[2] > 0);
            }
        }
        ORVfreeFrame(&frame);
        EXPECT_EQ(wrong, 0u) << "points at " << stamp;
        ++checked;
    }
    EXPECT_GE(checked, kWanted);
    // The participant cannot be deleted while it still has topics, readers or a subscriber.
    pp->delete_contained_entities();
    factory->delete_participant(pp);
}

TEST_F(PublishInterop, SettingsRequestsAreRangeCheckedAndAnswered) {
    const dds_entity_t pp = dds_create_participant(domain_, nullptr, nullptr);
    ASSERT_GT(pp, 0);
    dds_qos_t *q = dds_create_qos();
    // Requests and replies must not be dropped the way images may be, so both endpoints are
    // reliable, with room for 16 samples.
    dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 16);
    const dds_entity_t rqt = dds_create_topic(pp, &velmarix_msgs_msg_dds__SettingRequest__desc,
                                              ns("settings/request").c_str(), nullptr, nullptr);
    const dds_entity_t rpt = dds_create_topic(pp, &velmarix_msgs_msg_dds__SettingReply__desc,
                                              ns("settings/reply").c_str(), nullptr, nullptr);
    const dds_entity_t writer = dds_create_writer(pp, rqt, q, nullptr);
    const dds_entity_t reader = dds_create_reader(pp, rpt, q, nullptr);
    // The entities have taken over the settings when they are created, so the QoS object can go.
    dds_delete_qos(q);
    ASSERT_GT(writer, 0);
    ASSERT_GT(reader, 0);
    // Both directions matched before the first request.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // A request written before the program's reader is matched would not reach it, and a reply
    // needs the other direction. At the deadline the loop just ends; the requests then go
    // unanswered and fail below.
    for (;;) {
        dds_publication_matched_status_t pm{};
        dds_subscription_matched_status_t sm{};
        dds_get_publication_matched_status(writer, &pm);
        dds_get_subscription_matched_status(reader, &sm);
        if ((pm.current_count > 0 && sm.current_count > 0) || Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // discovery has no event to wait on here
    }
    // The refused requests cover a rate too high, a time of zero, a fraction, a mode out of range
    // and a name that does not exist. Two valid ones follow, so refusing everything would fail as
    // well.
    struct Case {
        const char *name;
        double value;
        bool ok;
    } cases[] = {{"frame_rate", 5000, false},       {"integration_time", 0, false}, {"integration_time", 2.5, false},
                 {"frame_mode", 99, false},         {"exposure", 1, false},         {"integration_time", 700, true},
                 {"frame_rate", 20, true}};
    uint32_t id = 0;
    for (const Case &c : cases) {
        // Ids count from 1 and tie a reply to its request. The generated C structure wants a char
        // pointer, hence the cast; writing does not change the name.
        velmarix_msgs_msg_dds__SettingRequest_ r{++id, const_cast<char *>(c.name), c.value};
        ASSERT_EQ(dds_write(writer, &r), DDS_RETCODE_OK);
        bool answered = false;
        const auto until = Clock::now() + std::chrono::seconds(25);
        while (!answered && Clock::now() < until) {
            void *samples[1] = {};
            dds_sample_info_t info;
            const dds_entity_t ws = dds_create_waitset(pp);
            dds_waitset_attach(ws, dds_create_readcondition(reader, DDS_ANY_STATE), 0);
            // Wakes when a sample is there or after 0.5 s, so the time limit of the outer loop is
            // looked at regularly.
            dds_waitset_wait(ws, nullptr, 0, DDS_MSECS(500));
            dds_delete(ws);
            while (dds_take(reader, samples, &info, 1, 1) > 0) {
                const auto *a = static_cast<const velmarix_msgs_msg_dds__SettingReply_ *>(samples[0]);
                // A reply with another id, such as a late one to an earlier request, is taken and
                // dropped.
                if (info.valid_data && a->id == id) {
                    answered = true;
                    EXPECT_EQ(a->ok, c.ok) << c.name << " " << c.value << ": " << a->message;
                    EXPECT_STREQ(a->name, c.name);
                    // A refusal has to say why; the message of an accepted request may be empty.
                    if (!c.ok) {
                        EXPECT_GT(std::strlen(a->message), 0u);
                    }
                }
                // The fields of the reply lie in lent memory, so the loan goes back only after the
                // checks have read them.
                dds_return_loan(reader, samples, 1);
            }
        }
        // Does not stop the test, so the remaining requests are still tried after one that got no
        // reply.
        EXPECT_TRUE(answered) << c.name;
    }
    dds_delete(pp);
}

} // namespace
