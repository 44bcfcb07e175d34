// The camera's ROS 2 topics on DDS (Cyclone DDS): one writer per topic under
// a namespace ("rt" + /ns/depth/image_raw ...), with the type names ROS 2
// gives its messages on DDS (sensor_msgs::msg::dds_::Image_ ...) and ROS 2's
// sensor-data QoS (best effort, keep last 5, volatile); and the settings topics
// (rt/ns/settings/request and rt/ns/settings/reply, reliable).
#pragma once

#include "frame_messages.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmarix::ros2 {

struct SettingRequest {
    uint32_t id = 0;
    std::string name;
    double value = 0;
};

class DdsPublisher {
public:
    DdsPublisher();
    ~DdsPublisher();
    DdsPublisher(const DdsPublisher &) = delete;
    DdsPublisher &operator=(const DdsPublisher &) = delete;

    // Creates the participant in `domain` and the writers; with `settings`
    // also the request reader and the reply writer.
    bool open(uint32_t domain, const std::string &ns, bool settings, std::string *error);
    // Topics that have at least one matched subscriber (bits as in bit(Topic)):
    // only those are worth converting.
    uint32_t subscribedTopics() const;
    // Writes every present message; best effort, so it does not wait for
    // subscribers. Returns the number of failed writes.
    unsigned publish(const FrameMessages &messages);
    // Setting requests that arrived since the last call (at most `max`).
    std::vector<SettingRequest> takeRequests(size_t max = 16);
    void reply(const SettingRequest &request, bool ok, double value, const std::string &message);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velmarix::ros2
