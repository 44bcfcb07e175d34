// Samples are the idlc-generated C structures whose sequences borrow the
// converter's buffers (no copy); Cyclone DDS serializes them into the same
// plain little-endian CDR that cdr.cpp writes (unit_ros2 compares the two on
// the wire), and announces them with their full type information.
#include "dds_publisher.h"

#include "sensor_msgs.h"
#include "velmarix_msgs.h"

#include <dds/dds.h>

#include <cstring>

namespace velmarix::ros2 {

namespace {

// Several topics share one message type, so the descriptor follows the type and not the topic. A
// value outside the enumerators falls through to nullptr.
const dds_topic_descriptor_t *descriptorOf(Topic t) {
    switch (t) {
    case Topic::DepthImage:
    case Topic::AmplitudeImage:
    case Topic::ColorImage: return &sensor_msgs_msg_dds__Image__desc;
    case Topic::ColorCompressed: return &sensor_msgs_msg_dds__CompressedImage__desc;
    case Topic::DepthInfo:
    case Topic::ColorInfo: return &sensor_msgs_msg_dds__CameraInfo__desc;
    case Topic::Points: return &sensor_msgs_msg_dds__PointCloud2__desc;
    }
    return nullptr;
}

// The C structures point into the messages; Cyclone only reads them.
char *text(const std::string &s) { return const_cast<char *>(s.c_str()); }
// Length and maximum are both the span's size and _release is false, which marks the buffer as not
// owned by the sequence, so freeing the sample must leave it alone. The span has to stay valid
// until the write returns.
dds_sequence_octet octets(std::span<const uint8_t> data) {
    dds_sequence_octet q{};
    q._maximum = q._length = uint32_t(data.size());
    q._buffer = const_cast<uint8_t *>(data.data());
    q._release = false;
    return q;
}
// The frame id is the string's own characters, so `h` has to outlive the returned structure; a
// temporary Header would leave a dangling pointer.
std_msgs_msg_dds__Header_ header(const Header &h) {
    return {{h.stamp.sec, h.stamp.nanosec}, text(h.frameId)};
}
// The initializer is positional: its order has to follow the generated structure, which is the
// field order of the message definition.
sensor_msgs_msg_dds__Image_ image(const Image &m) {
    return {header(m.header), m.height, m.width, text(m.encoding), m.isBigendian, m.step, octets(m.data)};
}

// Owns one DDS handle. Valid handles are positive, 0 means none and negative values are error
// codes, hence the test before deleting. Copying an Entity would delete the same handle twice.
struct Entity {
    dds_entity_t e = 0;
    ~Entity() {
        if (e > 0) dds_delete(e);
    }
};

} // namespace

struct DdsPublisher::Impl {
    Entity participant;
    // 0 marks an endpoint that was not created, and a failed creation leaves its negative code
    // here, so the methods that check a handle test for > 0.
    dds_entity_t writers[kTopicCount] = {};
    dds_entity_t requests = 0, replies = 0;
    // Kept between publishes for its capacity. Its name pointers refer to the message published
    // last and are replaced before the next use.
    std::vector<sensor_msgs_msg_dds__PointField_> fields;
};

DdsPublisher::DdsPublisher() : impl_(new Impl) {}
DdsPublisher::~DdsPublisher() = default; // deleting the participant deletes its children

bool DdsPublisher::open(uint32_t domain, const std::string &ns, bool settings, std::string *error) {
    // Returns false so that the result can be assigned to `ok`, which ends the topic loop after
    // the first error. `error` may be null.
    auto fail = [&](const char *what, dds_return_t rc) {
        if (error) *error = std::string(what) + ": " + dds_strretcode(rc);
        return false;
    };
    const dds_entity_t pp = dds_create_participant(dds_domainid_t(domain), nullptr, nullptr);
    if (pp < 0) return fail("cannot create the DDS participant", pp);
    // Stored before anything else can fail: whatever a later error leaves behind is then deleted
    // with the participant by the destructor.
    impl_->participant.e = pp;

    dds_qos_t *sensor = dds_create_qos();
    dds_qset_reliability(sensor, DDS_RELIABILITY_BEST_EFFORT, 0);
    dds_qset_history(sensor, DDS_HISTORY_KEEP_LAST, 5);
    dds_qset_durability(sensor, DDS_DURABILITY_VOLATILE);
    bool ok = true;
    // The writer of topic t sits at index t; publish and subscribedTopics rely on the same
    // numbering.
    for (size_t t = 0; t < kTopicCount && ok; ++t) {
        const std::string name = "rt" + topicName(ns, Topic(t));
        const dds_entity_t topic = dds_create_topic(pp, descriptorOf(Topic(t)), name.c_str(), nullptr, nullptr);
        if (topic < 0) ok = fail(("cannot create the topic " + name).c_str(), topic);
        else if ((impl_->writers[t] = dds_create_writer(pp, topic, sensor, nullptr)) < 0)
            ok = fail(("cannot create the writer of " + name).c_str(), impl_->writers[t]);
    }
    // The writers hold their own copies of the QoS, so it is freed here on success and failure
    // alike, ahead of the early return.
    dds_delete_qos(sensor);
    if (!ok || !settings) return ok;

    dds_qos_t *reliable = dds_create_qos();
    // A reliable write may block for up to 100 ms when a reader lags, so a reply can hold up its
    // caller for that long.
    dds_qset_reliability(reliable, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_history(reliable, DDS_HISTORY_KEEP_LAST, 16);
    dds_qset_durability(reliable, DDS_DURABILITY_VOLATILE);
    // Cuts the 6 characters of "points" off that topic's name to get the prefix: namespace /cam
    // gives /cam/points, then rt/cam/. The 6 has to follow the suffix in the topic table.
    const std::string base = "rt" + topicName(ns, Topic::Points).substr(0, topicName(ns, Topic::Points).size() - 6);
    const dds_entity_t request = dds_create_topic(pp, &velmarix_msgs_msg_dds__SettingRequest__desc,
                                                  (base + "settings/request").c_str(), nullptr, nullptr);
    const dds_entity_t reply = dds_create_topic(pp, &velmarix_msgs_msg_dds__SettingReply__desc,
                                                (base + "settings/reply").c_str(), nullptr, nullptr);
    if (request < 0) ok = fail("cannot create the settings request topic", request);
    else if (reply < 0) ok = fail("cannot create the settings reply topic", reply);
    else if ((impl_->requests = dds_create_reader(pp, request, reliable, nullptr)) < 0)
        ok = fail("cannot create the settings reader", impl_->requests);
    else if ((impl_->replies = dds_create_writer(pp, reply, reliable, nullptr)) < 0)
        ok = fail("cannot create the settings writer", impl_->replies);
    dds_delete_qos(reliable);
    return ok;
}

uint32_t DdsPublisher::subscribedTopics() const {
    uint32_t bits = 0;
    for (size_t t = 0; t < kTopicCount; ++t) {
        // current_count is the number of readers matched now, so a bit clears again once the last
        // one leaves. A missing writer or a failed query counts as no subscriber.
        dds_publication_matched_status_t st{};
        if (impl_->writers[t] > 0 && dds_get_publication_matched_status(impl_->writers[t], &st) == DDS_RETCODE_OK &&
            st.current_count > 0)
            bits |= 1u << t;
    }
    return bits;
}

unsigned DdsPublisher::publish(const FrameMessages &m) {
    unsigned failed = 0;
    // dds_write serializes the sample before it returns, so the structures on the stack and the
    // buffers they borrow only need to live for the call. A failure is counted and the remaining
    // topics are still sent.
    auto write = [&](Topic t, const void *sample) {
        if (dds_write(impl_->writers[size_t(t)], sample) != DDS_RETCODE_OK) ++failed;
    };
    if (m.has(Topic::DepthImage)) {
        const auto s = image(m.depth);
        write(Topic::DepthImage, &s);
    }
    if (m.has(Topic::AmplitudeImage)) {
        const auto s = image(m.amplitude);
        write(Topic::AmplitudeImage, &s);
    }
    if (m.has(Topic::ColorImage)) {
        const auto s = image(m.color);
        write(Topic::ColorImage, &s);
    }
    if (m.has(Topic::ColorCompressed)) {
        const sensor_msgs_msg_dds__CompressedImage_ s{header(m.compressed.header), text(m.compressed.format),
                                                      octets(m.compressed.data)};
        write(Topic::ColorCompressed, &s);
    }
    for (Topic t : {Topic::DepthInfo, Topic::ColorInfo}) {
        if (!m.has(t)) continue;
        const CameraInfo &c = t == Topic::DepthInfo ? m.depthInfo : m.colorInfo;
        sensor_msgs_msg_dds__CameraInfo_ s{};
        s.header = header(c.header);
        s.height = c.height, s.width = c.width;
        s.distortion_model = text(c.distortionModel);
        s.d._maximum = s.d._length = uint32_t(c.d.size());
        s.d._buffer = const_cast<double *>(c.d.data());
        s.d._release = false;
        std::memcpy(s.k, c.k, sizeof s.k);
        std::memcpy(s.r, c.r, sizeof s.r);
        std::memcpy(s.p, c.p, sizeof s.p);
        s.binning_x = c.binningX, s.binning_y = c.binningY;
        s.roi = {c.roi.xOffset, c.roi.yOffset, c.roi.height, c.roi.width, c.roi.doRectify};
        write(t, &s);
    }
    if (m.has(Topic::Points)) {
        const PointCloud2 &c = m.points;
        impl_->fields.clear();
        for (const PointField &f : c.fields) impl_->fields.push_back({text(f.name), f.offset, f.datatype, f.count});
        sensor_msgs_msg_dds__PointCloud2_ s{};
        s.header = header(c.header);
        s.height = c.height, s.width = c.width;
        s.fields._maximum = s.fields._length = uint32_t(impl_->fields.size());
        // Taken after the loop, because push_back may move the vector's storage.
        s.fields._buffer = impl_->fields.data();
        s.fields._release = false;
        s.is_bigendian = c.isBigendian, s.point_step = c.pointStep, s.row_step = c.rowStep;
        s.data = octets(c.data);
        s.is_dense = c.isDense;
        write(Topic::Points, &s);
    }
    return failed;
}

std::vector<SettingRequest> DdsPublisher::takeRequests(size_t max) {
    std::vector<SettingRequest> out;
    if (impl_->requests <= 0) return out;
    void *samples[16] = {};
    dds_sample_info_t infos[16];
    // Null sample pointers make Cyclone lend its own memory. One call takes at most 16 samples
    // even if `max` is larger; the rest wait in the reader for the next call.
    const dds_return_t n = dds_take(impl_->requests, samples, infos, std::min<size_t>(max, 16), uint32_t(std::min<size_t>(max, 16)));
    for (dds_return_t i = 0; i < n; ++i) {
        // A sample without valid data only reports a change of instance state, such as a writer
        // going away.
        if (!infos[i].valid_data) continue;
        const auto *r = static_cast<const velmarix_msgs_msg_dds__SettingRequest_ *>(samples[i]);
        // Copies the name while the loan is still held and cuts it at 64 characters; a null name
        // becomes an empty string.
        out.push_back({r->id, r->name ? std::string(r->name, strnlen(r->name, 64)) : std::string(), r->value});
    }
    // Must come after the copies above, since it gives up the memory they read. With nothing taken
    // or an error, n is not positive and there is no loan to return.
    if (n > 0) dds_return_loan(impl_->requests, samples, n);
    return out;
}

void DdsPublisher::reply(const SettingRequest &request, bool ok, double value, const std::string &message) {
    // Without the settings endpoints the reply is dropped silently.
    if (impl_->replies <= 0) return;
    const velmarix_msgs_msg_dds__SettingReply_ s{request.id, text(request.name), value, ok, text(message)};
    dds_write(impl_->replies, &s);
}

} // namespace velmarix::ros2
