// A camera frame as ROS 2 messages: the topics a camera publishes, their
// types, and the CDR bytes of each for one frame. Shared by `velmarix publish`
// (DDS samples) and the MCAP export (MCAP messages), so both carry the same
// bytes.
#pragma once

#include "cdr.h"

#include <velmarix/registration.h>
#include <velmarix/velmarix.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarix::ros2 {

enum class Topic : uint8_t { DepthImage, AmplitudeImage, ColorImage, ColorCompressed, DepthInfo, ColorInfo, Points };
inline constexpr size_t kTopicCount = 7;

struct TopicDescription {
    std::string_view suffix;  // below the namespace: "depth/image_raw"
    std::string_view rosType; // "sensor_msgs/msg/Image" (MCAP schema name, `ros2 topic list -t`)
    std::string_view ddsType; // "sensor_msgs::msg::dds_::Image_" (the DDS type name)
};
const TopicDescription &describe(Topic t);

// The message definition of a ROS type in the "ros2msg" form MCAP tools read:
// the type's fields, then each type it uses after a line of 80 '=' and
// "MSG: package/Type". Empty for an unknown type.
std::string_view messageDefinition(std::string_view rosType);

// The ROS name of a topic: namespace (normalized: leading '/', no trailing
// one) + '/' + suffix. The DDS topic is "rt" + this.
std::string topicName(std::string_view ns, Topic t);
// A namespace is '/' or '/'-separated tokens of letters, digits and '_', not
// starting with a digit, no empty token, optionally without the leading '/'.
bool validNamespace(std::string_view ns);

struct ConvertOptions {
    bool depthMillimetres = false;      // depth as 16UC1 millimetres instead of 32FC1 metres
    std::string depthFrameId = "velmarix_depth_optical_frame";
    std::string colorFrameId = "velmarix_color_optical_frame";
};

// Turns frame time (a 32-bit microsecond counter that wraps every 71.6
// minutes) into ROS time: the wall clock at the first frame plus the counter's
// advance since, the wraps counted. A counter that goes back by less than a
// second reads as a device restart and re-anchors.
class FrameClock {
public:
    explicit FrameClock(std::optional<uint64_t> anchorNs = std::nullopt) : anchor_(anchorNs) {}
    uint64_t stamp(uint32_t deviceMicroseconds);

private:
    std::optional<uint64_t> anchor_;
    uint64_t elapsedUs_ = 0;
    uint32_t last_ = 0;
    bool started_ = false;
};

// The messages of one frame. Only the topics asked for are filled; a topic
// the frame has nothing for is left out (present[t] false). The messages'
// data point into the converter and into the frame: both must outlive them.
struct FrameMessages {
    Image depth, amplitude, color;
    CompressedImage compressed;
    CameraInfo depthInfo, colorInfo;
    PointCloud2 points;
    std::array<bool, kTopicCount> present{};
    bool has(Topic t) const { return present[static_cast<size_t>(t)]; }
    // The CDR bytes of a present topic's message.
    void serialize(Topic t, std::vector<uint8_t> &out) const;
};

class FrameConverter {
public:
    explicit FrameConverter(ConvertOptions options = {});
    ~FrameConverter();
    FrameConverter(const FrameConverter &) = delete;
    FrameConverter &operator=(const FrameConverter &) = delete;

    // Lens parameters (ORVgetLensParameters): the set whose size matches an
    // image gives its CameraInfo and, for the depth image, the points when
    // the frame carries no X/Y/Z.
    void setLens(const ORV_IntrinsicData *sets, size_t count);

    // The colour camera (its lens, the depth-to-colour transform, whether
    // the library undistorted its decoded images): the points then take the
    // colour the colour sensor sees at each of them (the registration, with
    // occlusion; points it does not see get 0). Without it, points are
    // coloured only when the colour image has the depth image's size.
    void setColorCamera(const ORV_IntrinsicData &lens, const ORV_ExtrinsicData &depthToColor, bool undistorted);

    // `wanted`: bit (1 << Topic) per topic to produce. The frame must stay
    // until the messages are used.
    void convert(const ORV_Frame &frame, uint64_t stampNs, uint32_t wanted, FrameMessages &out);

private:
    struct Scratch;
    ConvertOptions options_;
    std::vector<ORV_IntrinsicData> lens_;
    struct ColorCamera {
        ORV_IntrinsicData lens;
        ORV_ExtrinsicData depthToColor;
        bool undistorted;
    };
    std::optional<ColorCamera> colorCamera_;
    Scratch *scratch_;
};

inline constexpr uint32_t kAllTopics = (1u << kTopicCount) - 1;
inline constexpr uint32_t bit(Topic t) { return 1u << static_cast<unsigned>(t); }

} // namespace velmarix::ros2
