/*
 * Converts a camera frame into ROS 2 messages and supplies the topic names, message definitions
 * and time stamps that go with them. convert() picks the usable channels, takes the camera's X/Y/Z
 * or computes them from distances and cached viewing rays, and then fills each wanted message
 * whose input is there. Pixel data goes into Scratch buffers or is borrowed straight from the
 * frame, so the messages hold views: they are good until the next convert(), and no longer than
 * the frame and the converter live. Lens sets and the colour camera are set beforehand; changing
 * them drops what was cached from the old ones.
 */
#include "frame_messages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace velmarix::ros2 {

namespace {

// Indexed by the numeric value of Topic, so the rows have to stay in the order of the enumerators.
// The suffix is what topicName appends to the namespace.
constexpr TopicDescription kTopics[kTopicCount] = {
    {"depth/image_raw", "sensor_msgs/msg/Image", "sensor_msgs::msg::dds_::Image_"},
    {"amplitude/image_raw", "sensor_msgs/msg/Image", "sensor_msgs::msg::dds_::Image_"},
    {"color/image_raw", "sensor_msgs/msg/Image", "sensor_msgs::msg::dds_::Image_"},
    {"color/image_raw/compressed", "sensor_msgs/msg/CompressedImage", "sensor_msgs::msg::dds_::CompressedImage_"},
    {"depth/camera_info", "sensor_msgs/msg/CameraInfo", "sensor_msgs::msg::dds_::CameraInfo_"},
    {"color/camera_info", "sensor_msgs/msg/CameraInfo", "sensor_msgs::msg::dds_::CameraInfo_"},
    {"points", "sensor_msgs/msg/PointCloud2", "sensor_msgs::msg::dds_::PointCloud2_"},
};

// In a concatenated ROS definition, a line of 80 equals signs and a "MSG:" line introduce each
// nested type; the top-level type comes first, without either.
#define VELMARIX_SEPARATOR "================================================================================\n"
constexpr std::string_view kHeaderDefinition = VELMARIX_SEPARATOR
    "MSG: std_msgs/Header\n"
    "builtin_interfaces/Time stamp\n"
    "string frame_id\n" VELMARIX_SEPARATOR
    "MSG: builtin_interfaces/Time\n"
    "int32 sec\n"
    "uint32 nanosec\n";

// Field order and types here have to match the calls in the serialize overload for the same
// message: a reader decodes the CDR bytes by this text, and CDR carries no field names that would
// reveal a mismatch.
constexpr std::string_view kImageDefinition =
    "std_msgs/Header header\n"
    "uint32 height\n"
    "uint32 width\n"
    "string encoding\n"
    "uint8 is_bigendian\n"
    "uint32 step\n"
    "uint8[] data\n";
constexpr std::string_view kCompressedImageDefinition =
    "std_msgs/Header header\n"
    "string format\n"
    "uint8[] data\n";
constexpr std::string_view kCameraInfoDefinition =
    "std_msgs/Header header\n"
    "uint32 height\n"
    "uint32 width\n"
    "string distortion_model\n"
    "float64[] d\n"
    "float64[9] k\n"
    "float64[9] r\n"
    "float64[12] p\n"
    "uint32 binning_x\n"
    "uint32 binning_y\n"
    "sensor_msgs/RegionOfInterest roi\n";
constexpr std::string_view kRoiDefinition = VELMARIX_SEPARATOR
    "MSG: sensor_msgs/RegionOfInterest\n"
    "uint32 x_offset\n"
    "uint32 y_offset\n"
    "uint32 height\n"
    "uint32 width\n"
    "bool do_rectify\n";
constexpr std::string_view kPointCloud2Definition =
    "std_msgs/Header header\n"
    "uint32 height\n"
    "uint32 width\n"
    "sensor_msgs/PointField[] fields\n"
    "bool is_bigendian\n"
    "uint32 point_step\n"
    "uint32 row_step\n"
    "uint8[] data\n"
    "bool is_dense\n";
constexpr std::string_view kPointFieldDefinition = VELMARIX_SEPARATOR
    "MSG: sensor_msgs/PointField\n"
    "uint8 INT8=1\n"
    "uint8 UINT8=2\n"
    "uint8 INT16=3\n"
    "uint8 UINT16=4\n"
    "uint8 INT32=5\n"
    "uint8 UINT32=6\n"
    "uint8 FLOAT32=7\n"
    "uint8 FLOAT64=8\n"
    "string name\n"
    "uint32 offset\n"
    "uint8 datatype\n"
    "uint32 count\n";
#undef VELMARIX_SEPARATOR

// Joins each top-level definition with the nested types it needs. All four embed Header, which
// brings Time along; CameraInfo also needs RegionOfInterest, and PointCloud2 needs PointField.
struct Definitions {
    std::string image, compressed, cameraInfo, pointCloud2;
    Definitions()
        : image(std::string(kImageDefinition) + std::string(kHeaderDefinition)),
          compressed(std::string(kCompressedImageDefinition) + std::string(kHeaderDefinition)),
          cameraInfo(std::string(kCameraInfoDefinition) + std::string(kHeaderDefinition) + std::string(kRoiDefinition)),
          pointCloud2(std::string(kPointCloud2Definition) + std::string(kHeaderDefinition) +
                      std::string(kPointFieldDefinition)) {}
};

// The low four bits of a format value give the bytes per element; 0 means the format has no fixed
// element size, and complete() then rejects the channel.
size_t elementSize(ORV_DataFormat f) { return size_t(f) & 0x0F; }

// The precondition for reading elements 0 to xRes * yRes - 1 with value(): data is present, both
// dimensions are nonzero and the buffer is long enough. A 640 x 480 channel of 2-byte elements
// needs a dataLen of at least 614400.
bool complete(const ORV_Channel *c) {
    return c && c->data && elementSize(c->dataFormat) && c->xRes && c->yRes &&
           size_t(c->xRes) * c->yRes * elementSize(c->dataFormat) <= c->dataLen;
}

// Returns the first channel with this id, or with `last` the final one, and null when there is
// none. Null entries and a null channel table are tolerated.
const ORV_Channel *findChannel(const ORV_Frame &f, ORV_ChannelId id, bool last = false) {
    const ORV_Channel *found = nullptr;
    for (uint8_t i = 0; f.channels && i < f.channelsLen; ++i)
        if (f.channels[i] && f.channels[i]->id == id) {
            found = f.channels[i];
            if (!last) break;
        }
    return found;
}

// Element i of a complete channel as a number (little-endian storage).
double value(const ORV_Channel &c, size_t i) {
    // The bytes may not be aligned for their type, so wider elements are assembled or copied
    // rather than read through a cast pointer. The signed 16-bit case goes through uint16_t to
    // keep the sign: FF FF becomes 65535 and then -1.
    const uint8_t *p = c.data + i * elementSize(c.dataFormat);
    switch (c.dataFormat) {
    case ORV_DataFormatUInt8: return p[0];
    case ORV_DataFormatUInt16: return double(uint16_t(p[0] | p[1] << 8));
    case ORV_DataFormatSInt16: return double(int16_t(uint16_t(p[0] | p[1] << 8)));
    case ORV_DataFormatUInt32: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return double(v);
    }
    case ORV_DataFormatSInt32: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return double(v);
    }
    case ORV_DataFormatFloat32: {
        float v;
        std::memcpy(&v, p, 4);
        return double(v);
    }
    case ORV_DataFormatFloat64: {
        double v;
        std::memcpy(&v, p, 8);
        return v;
    }
    // NaN fails the finite-and-positive tests of the callers, so an unhandled format yields
    // invalid pixels instead of made-up values.
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

// Metres per unit of a length channel: metres, millimetres; unit-less
// integers are taken as millimetres, unit-less reals as metres.
double metresPerUnit(const ORV_Channel &c) {
    if (c.unit == ORV_UnitMeter) return 1.0;
    if (c.unit == ORV_UnitMillimeter) return 0.001;
    return c.dataFormat == ORV_DataFormatFloat32 || c.dataFormat == ORV_DataFormatFloat64 ? 1.0 : 0.001;
}

void fillCameraInfo(const ORV_IntrinsicData &lens, CameraInfo &m) {
    m.height = lens.yRes;
    m.width = lens.xRes;
    // With k4 to k6 all zero the rational model's denominator is 1, and the five-coefficient model
    // says the same. Both lists use the ROS order, in which p1 and p2 come before k3.
    if (lens.k4 == 0 && lens.k5 == 0 && lens.k6 == 0) {
        m.distortionModel = "plumb_bob";
        m.d = {lens.k1, lens.k2, lens.p1, lens.p2, lens.k3};
    } else {
        m.distortionModel = "rational_polynomial";
        m.d = {lens.k1, lens.k2, lens.p1, lens.p2, lens.k3, lens.k4, lens.k5, lens.k6};
    }
    const double k[9] = {lens.fx, 0, lens.cx, 0, lens.fy, lens.cy, 0, 0, 1};
    // R is the identity and P is K with a zero fourth column: no rectifying rotation and no stereo
    // baseline.
    const double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double p[12] = {lens.fx, 0, lens.cx, 0, 0, lens.fy, lens.cy, 0, 0, 0, 1, 0};
    std::copy(std::begin(k), std::end(k), m.k);
    std::copy(std::begin(r), std::end(r), m.r);
    std::copy(std::begin(p), std::end(p), m.p);
}

} // namespace

const TopicDescription &describe(Topic t) { return kTopics[static_cast<size_t>(t)]; }

std::string_view messageDefinition(std::string_view rosType) {
    // Built on the first call and never changed afterwards, so the returned views stay valid until
    // the program's static objects are destroyed. An unknown type gives an empty view.
    static const Definitions d;
    if (rosType == "sensor_msgs/msg/Image") return d.image;
    if (rosType == "sensor_msgs/msg/CompressedImage") return d.compressed;
    if (rosType == "sensor_msgs/msg/CameraInfo") return d.cameraInfo;
    if (rosType == "sensor_msgs/msg/PointCloud2") return d.pointCloud2;
    return {};
}

// Accepts "/" alone, or tokens of letters, digits and underscores separated by single slashes,
// with one optional leading slash. The limit of 200 characters applies after that slash is
// removed.
bool validNamespace(std::string_view ns) {
    if (ns == "/") return true;
    if (!ns.empty() && ns.front() == '/') ns.remove_prefix(1);
    if (ns.empty() || ns.size() > 200) return false;
    // True where a token has to begin. It rejects a digit in that place as well as empty tokens:
    // "cam/2d" fails at the 2, "a//b" at the second slash, and "a/" at the final return.
    bool tokenStart = true;
    for (char c : ns) {
        if (c == '/') {
            if (tokenStart) return false; // empty token
            tokenStart = true;
            continue;
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && !tokenStart)) return false;
        tokenStart = false;
    }
    return !tokenStart;
}

// Slashes around the namespace make no difference: "cam", "/cam" and "/cam/" all give /cam/points,
// while "" and "/" give /points. The characters are not checked here; that is validNamespace's
// part.
std::string topicName(std::string_view ns, Topic t) {
    std::string name = "/";
    while (!ns.empty() && ns.front() == '/') ns.remove_prefix(1);
    while (!ns.empty() && ns.back() == '/') ns.remove_suffix(1);
    if (!ns.empty()) name.append(ns).push_back('/');
    name.append(describe(t).suffix);
    return name;
}

uint64_t FrameClock::stamp(uint32_t us) {
    // The host clock is read only while no anchor is set. Later stamps add the counter's progress
    // to it, so delays in a frame's arrival do not show up in its stamp.
    if (!anchor_)
        anchor_ = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
    if (!started_) {
        started_ = true;
    } else if (us >= last_) {
        // The usual case. Counter values 5000 and then 38000 add 33000 us, which puts the second
        // stamp 33000000 ns after the first.
        elapsedUs_ += us - last_;
    } else if (last_ - us < 1000000u) {
        // The device started again: the counter is not comparable with the last one.
        *anchor_ += elapsedUs_ * 1000u;
        elapsedUs_ = 0;
    } else {
        elapsedUs_ += uint64_t(us) + (uint64_t(1) << 32) - last_; // one wrap
    }
    last_ = us;
    return *anchor_ + elapsedUs_ * 1000u;
}

// Buffers and cached results that survive from one convert() to the next. Reuse saves allocations,
// but it also means that each conversion overwrites the pixels the previous messages view.
struct FrameConverter::Scratch {
    std::vector<uint8_t> depth, amplitude, rgb, points;
    // The unit viewing ray of every pixel for one lens (x, y, z per pixel):
    // the library's undistortion is costly, the rays do not change.
    std::vector<float> rays;
    // Compared by address and never dereferenced, so it identifies a set only while lens_ stays
    // unchanged; setLens has to reset it.
    const ORV_IntrinsicData *rayLens = nullptr;
    uint16_t rayWidth = 0, rayHeight = 0;
    std::vector<float> xyz[3];
    ORV_Channel channels[3] = {};
    // The registration of the points with the colour camera (made for the
    // colour camera and the undistortion in use; its buffers kept).
    ORV_Registration *registration = nullptr;
    // The mode `registration` was created with. It has meaning only while that pointer is set.
    bool registrationUndistorted = false;
    std::vector<ORV_RegisteredPoint> registered;
    ~Scratch() { ORVfreeRegistration(&registration); }

    // Returns whether rays for this lens and size are available. A failure is cached too, as an
    // empty vector, so the costly library call is not repeated for every frame with parameters it
    // refuses.
    bool makeRays(const ORV_IntrinsicData &lens, uint16_t w, uint16_t h) {
        if (rayLens == &lens && rayWidth == w && rayHeight == h) return !rays.empty();
        rayLens = &lens, rayWidth = w, rayHeight = h;
        rays.clear();
        const size_t n = size_t(w) * h;
        // With a distance of 1 at each pixel, the resulting X/Y/Z are the components of the unit
        // ray itself, which convert() later scales by the real distance.
        std::vector<float> ones(n, 1.0f);
        ORV_Channel unit{};
        unit.id = ORV_ChannelIdDistance, unit.xRes = w, unit.yRes = h, unit.dataFormat = ORV_DataFormatFloat32;
        unit.unit = ORV_UnitMeter, unit.data = reinterpret_cast<uint8_t *>(ones.data()), unit.dataLen = uint32_t(n * 4);
        ORV_Channel *x = nullptr, *y = nullptr, *z = nullptr;
        if (ORVdistancesToXYZ(&unit, &lens, &x, &y, &z) == ORV_StatusOk) {
            rays.resize(n * 3);
            for (size_t i = 0; i < n; ++i) {
                std::memcpy(&rays[3 * i], x->data + 4 * i, 4);
                std::memcpy(&rays[3 * i + 1], y->data + 4 * i, 4);
                std::memcpy(&rays[3 * i + 2], z->data + 4 * i, 4);
            }
        }
        // Reached after success and failure alike; the rays have been copied out by then.
        ORVfreeChannel(&x), ORVfreeChannel(&y), ORVfreeChannel(&z);
        return !rays.empty();
    }
};

void FrameMessages::serialize(Topic t, std::vector<uint8_t> &out) const {
    // Writes the chosen message without looking at `present`, so the caller has to ask has(t)
    // first: an absent one may still hold values and views from an earlier frame. The ros2::
    // prefix is needed because this member hides the free functions of the same name.
    switch (t) {
    case Topic::DepthImage: ros2::serialize(depth, out); break;
    case Topic::AmplitudeImage: ros2::serialize(amplitude, out); break;
    case Topic::ColorImage: ros2::serialize(color, out); break;
    case Topic::ColorCompressed: ros2::serialize(compressed, out); break;
    case Topic::DepthInfo: ros2::serialize(depthInfo, out); break;
    case Topic::ColorInfo: ros2::serialize(colorInfo, out); break;
    case Topic::Points: ros2::serialize(points, out); break;
    }
}

FrameConverter::FrameConverter(ConvertOptions options) : options_(std::move(options)), scratch_(new Scratch) {}
// scratch_ is an owning raw pointer; deleting it also releases the registration through Scratch's
// destructor.
FrameConverter::~FrameConverter() { delete scratch_; }

// Replaces the whole list. Sets with a zero resolution or focal length are left out, as they could
// neither match a channel nor describe a projection; null `sets` just empties the list.
void FrameConverter::setLens(const ORV_IntrinsicData *sets, size_t count) {
    lens_.clear();
    for (size_t i = 0; sets && i < count; ++i)
        if (sets[i].xRes && sets[i].yRes && sets[i].fx != 0 && sets[i].fy != 0) lens_.push_back(sets[i]);
    // The refilled vector may reuse its storage, so a new set can sit at the address of an old one
    // and the comparison in makeRays would wrongly succeed.
    scratch_->rayLens = nullptr; // the rays belong to the old parameters
}

void FrameConverter::setColorCamera(const ORV_IntrinsicData &lens, const ORV_ExtrinsicData &depthToColor,
                                    bool undistorted) {
    colorCamera_ = ColorCamera{lens, depthToColor, undistorted};
    // The registration was built from the previous lens and pose. convert() creates a new one when
    // coloured points next need it.
    ORVfreeRegistration(&scratch_->registration);
}

void FrameConverter::convert(const ORV_Frame &frame, uint64_t stampNs, uint32_t wanted, FrameMessages &out) {
    // Only the flags are cleared. Messages that are not filled below keep their old contents, so
    // `present` alone tells which ones belong to this frame.
    out.present.fill(false);
    Scratch &s = *scratch_;
    const Header depthHeader{Time::fromNanoseconds(stampNs), options_.depthFrameId};
    const Header colorHeader{Time::fromNanoseconds(stampNs), options_.colorFrameId};
    // Matches on the exact resolution without scaling parameters: a 320 x 240 channel finds
    // nothing in a list that has only a 640 x 480 set. The first match wins, and the pointer leads
    // into lens_.
    auto lensFor = [&](uint16_t w, uint16_t h) -> const ORV_IntrinsicData * {
        for (const ORV_IntrinsicData &l : lens_)
            if (l.xRes == w && l.yRes == h) return &l;
        return nullptr;
    };

    const ORV_Channel *dist = findChannel(frame, ORV_ChannelIdDistance);
    if (!complete(dist)) dist = nullptr;
    const ORV_Channel *amp = findChannel(frame, ORV_ChannelIdAmplitude);
    if (!complete(amp)) amp = nullptr;
    const ORV_Channel *color = findChannel(frame, ORV_ChannelIdColor);
    // complete() does not suit colour, because a JPEG's length is unrelated to its pixel count.
    // The length is checked further down for each raw format.
    if (color && (!color->data || !color->xRes || !color->yRes)) color = nullptr;

    // X/Y/Z: the camera's, or from the distances and the lens parameters.
    const ORV_Channel *cx = findChannel(frame, ORV_ChannelIdX, true), *cy = findChannel(frame, ORV_ChannelIdY, true),
                      *cz = findChannel(frame, ORV_ChannelIdZ, true);
    // The depth image needs them too, since it prefers Z over the distance along the ray.
    const bool needXyz = wanted & (bit(Topic::DepthImage) | bit(Topic::Points));
    // The three channels are used together or not at all. If one is missing, short or of another
    // size, all are dropped and computed from the distances where possible, so that index i means
    // the same pixel in each.
    if (!(complete(cx) && complete(cy) && complete(cz) && cx->xRes == cz->xRes && cy->xRes == cz->xRes &&
          cx->yRes == cz->yRes && cy->yRes == cz->yRes)) {
        cx = cy = cz = nullptr;
        const ORV_IntrinsicData *lens = dist ? lensFor(dist->xRes, dist->yRes) : nullptr;
        if (needXyz && lens && s.makeRays(*lens, dist->xRes, dist->yRes)) {
            // Each point lies along its pixel's ray at the measured distance; no return gives (0, 0, 0).
            const size_t n = size_t(dist->xRes) * dist->yRes;
            for (auto &v : s.xyz) v.resize(n);
            // Resolved once outside the loop; the 16-bit case then skips the format switch in
            // value() for each pixel.
            const bool u16 = dist->dataFormat == ORV_DataFormatUInt16;
            const float *ray = s.rays.data();
            float *px = s.xyz[0].data(), *py = s.xyz[1].data(), *pz = s.xyz[2].data();
            for (size_t i = 0; i < n; ++i, ray += 3) {
                double d = u16 ? double(uint16_t(dist->data[2 * i] | dist->data[2 * i + 1] << 8)) : value(*dist, i);
                if (!(std::isfinite(d) && d > 0)) d = 0;
                // The result has the unit of the distance: 2000 along the ray (0.6, 0, 0.8) gives
                // (1200, 0, 1600). Invalid distances were set to 0 just above, and the zero Z they
                // produce is what later marks the pixel as having no return.
                px[i] = float(d * ray[0]);
                py[i] = float(d * ray[1]);
                pz[i] = float(d * ray[2]);
            }
            const ORV_ChannelId ids[3] = {ORV_ChannelIdX, ORV_ChannelIdY, ORV_ChannelIdZ};
            for (int k = 0; k < 3; ++k) {
                ORV_Channel &c = s.channels[k];
                c = *dist;
                c.id = ids[k], c.dataFormat = ORV_DataFormatFloat32, c.metadata = nullptr, c.metadataLen = 0;
                c.data = reinterpret_cast<uint8_t *>(s.xyz[k].data()), c.dataLen = uint32_t(n * 4);
            }
            cx = &s.channels[0], cy = &s.channels[1], cz = &s.channels[2];
        }
    }

    // Depth: Z (along the optical axis) where known, else the measured distance along each ray.
    const ORV_Channel *depth = cz ? cz : dist;
    if ((wanted & bit(Topic::DepthImage)) && depth) {
        const size_t n = size_t(depth->xRes) * depth->yRes;
        const double scale = metresPerUnit(*depth);
        Image &m = out.depth;
        m.header = depthHeader;
        m.height = depth->yRes, m.width = depth->xRes;
        std::vector<uint8_t> &pixels = s.depth;
        if (options_.depthMillimetres) {
            // The two encodings mark a missing depth differently, as ROS expects: 0 in 16UC1, NaN
            // in 32FC1.
            m.encoding = "16UC1", m.step = depth->xRes * 2u;
            pixels.resize(n * 2);
            // Already millimetres in 16 bits, with 0 for no return, so the pixels are copied as
            // they are. The exact comparison works because metresPerUnit returns this same
            // literal.
            if (depth->dataFormat == ORV_DataFormatUInt16 && scale == 0.001) {
                std::memcpy(pixels.data(), depth->data, n * 2);
            } else {
                for (size_t i = 0; i < n; ++i) {
                    const double mm = value(*depth, i) * scale * 1000.0;
                    // Rounds to the nearest millimetre and caps at the 16-bit range: 1.2346 m
                    // gives 1235 and 70 m gives 65535. Negative, zero and non-finite values become
                    // 0.
                    const uint16_t v = std::isfinite(mm) && mm > 0 ? uint16_t(std::min(65535.0, std::lround(mm) * 1.0)) : 0;
                    std::memcpy(&pixels[2 * i], &v, 2);
                }
            }
        } else {
            m.encoding = "32FC1", m.step = depth->xRes * 4u;
            pixels.resize(n * 4);
            const float nan = std::numeric_limits<float>::quiet_NaN();
            // The two common formats have loops of their own without the per-pixel switch; the
            // last branch handles the rest through value(). A raw 1500 in millimetres becomes 1.5,
            // and a raw 0 becomes NaN.
            if (depth->dataFormat == ORV_DataFormatUInt16) {
                const float f = float(scale);
                for (size_t i = 0; i < n; ++i) {
                    const uint16_t raw = uint16_t(depth->data[2 * i] | depth->data[2 * i + 1] << 8);
                    const float v = raw ? float(raw) * f : nan;
                    std::memcpy(&pixels[4 * i], &v, 4);
                }
            } else if (depth->dataFormat == ORV_DataFormatFloat32) {
                const float f = float(scale);
                for (size_t i = 0; i < n; ++i) {
                    float v;
                    std::memcpy(&v, depth->data + 4 * i, 4);
                    v *= f;
                    // Written as a negated condition so that NaN, infinities, zero and negative
                    // depths all end up as NaN.
                    if (!(std::isfinite(v) && v > 0)) v = nan;
                    std::memcpy(&pixels[4 * i], &v, 4);
                }
            } else {
                for (size_t i = 0; i < n; ++i) {
                    const double d = value(*depth, i) * scale;
                    const float v = std::isfinite(d) && d > 0 ? float(d) : nan;
                    std::memcpy(&pixels[4 * i], &v, 4);
                }
            }
        }
        // A view of the scratch buffer, taken after its final resize so that the pointer holds.
        m.data = pixels;
        out.present[size_t(Topic::DepthImage)] = true;
    }

    if ((wanted & bit(Topic::AmplitudeImage)) && amp) {
        const size_t n = size_t(amp->xRes) * amp->yRes;
        Image &m = out.amplitude;
        m.header = depthHeader;
        m.height = amp->yRes, m.width = amp->xRes, m.encoding = "mono16", m.step = amp->xRes * 2u;
        if (amp->dataFormat == ORV_DataFormatUInt16) {
            // Borrows the channel's own bytes without a copy, so the frame has to stay alive until
            // this message has been serialized or published.
            m.data = {amp->data, n * 2};
        } else {
            s.amplitude.resize(n * 2);
            for (size_t i = 0; i < n; ++i) {
                const double a = value(*amp, i);
                // Drops the fraction instead of rounding, so 12.9 gives 12, and caps at 65535.
                // Negative and non-finite amplitudes become 0.
                const uint16_t v = std::isfinite(a) && a > 0 ? uint16_t(std::min(65535.0, a)) : 0;
                std::memcpy(&s.amplitude[2 * i], &v, 2);
            }
            m.data = s.amplitude;
        }
        out.present[size_t(Topic::AmplitudeImage)] = true;
    }

    // Colour as RGB (decoded from JPEG only when a raw image or coloured points need it).
    bool haveRgb = false;
    // The points take their colour through the registration when the colour
    // camera is known and this is its image.
    const bool registerColor = color && colorCamera_ && color->xRes == colorCamera_->lens.xRes &&
                               color->yRes == colorCamera_->lens.yRes;
    if (color) {
        const size_t n = size_t(color->xRes) * color->yRes;
        // Points justify the conversion only if a colour can be assigned to them: through the
        // registration, or because both images have the same size. Otherwise a wanted JPEG can
        // still be passed on without being decoded.
        const bool needRgb = (wanted & bit(Topic::ColorImage)) ||
                             ((wanted & bit(Topic::Points)) && cz &&
                              (registerColor || (cz->xRes == color->xRes && cz->yRes == color->yRes)));
        if (needRgb) {
            s.rgb.resize(n * 3);
            // If the data is too short or the format is not handled, haveRgb stays false; there is
            // then no raw colour image, and the points go out uncoloured.
            if (color->dataFormat == ORV_DataFormatRgb24 && color->dataLen >= n * 3) {
                std::memcpy(s.rgb.data(), color->data, n * 3);
                haveRgb = true;
            } else if (color->dataFormat == ORV_DataFormatRgb565 && color->dataLen >= n * 2) {
                for (size_t i = 0; i < n; ++i) {
                    const uint16_t v = uint16_t(color->data[2 * i] | color->data[2 * i + 1] << 8);
                    // Stretches 5 and 6 bits to the full 8-bit range, so that 31 and 63 both map
                    // to 255. A 5-bit 16 gives 16 * 255 / 31 = 131.
                    s.rgb[3 * i] = uint8_t(((v >> 11) & 0x1F) * 255 / 31);
                    s.rgb[3 * i + 1] = uint8_t(((v >> 5) & 0x3F) * 255 / 63);
                    s.rgb[3 * i + 2] = uint8_t((v & 0x1F) * 255 / 31);
                }
                haveRgb = true;
            } else if (color->dataFormat == ORV_DataFormatJpeg) {
                // The target was sized from the channel's stated resolution, and its length is
                // passed along as the limit for the decoder.
                haveRgb = ORVdecodeJpgToRgb24(nullptr, color->data, color->dataLen, s.rgb.data(), uint32_t(s.rgb.size())) ==
                          ORV_StatusOk;
            }
        }
        if ((wanted & bit(Topic::ColorImage)) && haveRgb) {
            Image &m = out.color;
            m.header = colorHeader;
            m.height = color->yRes, m.width = color->xRes, m.encoding = "rgb8", m.step = color->xRes * 3u;
            m.data = s.rgb;
            out.present[size_t(Topic::ColorImage)] = true;
        }
        if ((wanted & bit(Topic::ColorCompressed)) && color->dataFormat == ORV_DataFormatJpeg) {
            // The camera's JPEG bytes are passed on unchanged as a view into the frame.
            out.compressed = {colorHeader, "jpeg", {color->data, color->dataLen}};
            out.present[size_t(Topic::ColorCompressed)] = true;
        }
    }

    if ((wanted & bit(Topic::DepthInfo)) && (depth || amp)) {
        // Amplitude stands in for the shape when there is no depth, so a frame with amplitudes
        // alone still gets its camera info. Without a lens set of that size the message is left
        // out.
        const ORV_Channel *shape = depth ? depth : amp;
        if (const ORV_IntrinsicData *lens = lensFor(shape->xRes, shape->yRes)) {
            out.depthInfo.header = depthHeader;
            fillCameraInfo(*lens, out.depthInfo);
            out.present[size_t(Topic::DepthInfo)] = true;
        }
    }
    if ((wanted & bit(Topic::ColorInfo)) && color) {
        if (const ORV_IntrinsicData *lens = lensFor(color->xRes, color->yRes)) {
            out.colorInfo.header = colorHeader;
            fillCameraInfo(*lens, out.colorInfo);
            out.present[size_t(Topic::ColorInfo)] = true;
        }
    }

    if ((wanted & bit(Topic::Points)) && cz) {
        const size_t n = size_t(cz->xRes) * cz->yRes;
        // Colour per point: registered with the colour camera where it is
        // known, else the same pixel of a colour image of the depth image's size.
        const uint8_t *pointRgb = nullptr; // R, G, B of point i at pointRgb + i * rgbStride
        size_t rgbStride = 3;
        if (haveRgb && registerColor) {
            // The library undistorts decoded colour images only, never a JPEG.
            const bool undistorted = colorCamera_->undistorted && color->dataFormat != ORV_DataFormatJpeg;
            // A registration serves one undistortion mode only. The mode can change between
            // frames, for instance when the camera goes from JPEG to raw colour, and the old one
            // is then replaced.
            if (s.registration && s.registrationUndistorted != undistorted) ORVfreeRegistration(&s.registration);
            // Created on first need and kept for later frames. After a failed creation the pointer
            // is tested again on the next frame, so another attempt follows.
            if (!s.registration &&
                ORVcreateRegistration(&colorCamera_->lens, &colorCamera_->depthToColor,
                                      undistorted ? ORV_RegistrationFlagColorUndistorted : ORV_RegistrationFlagNone,
                                      &s.registration) == ORV_StatusOk)
                s.registrationUndistorted = undistorted;
            ORV_Channel rgbChannel{};
            rgbChannel.id = ORV_ChannelIdColor, rgbChannel.xRes = color->xRes, rgbChannel.yRes = color->yRes;
            rgbChannel.dataFormat = ORV_DataFormatRgb24, rgbChannel.data = s.rgb.data();
            rgbChannel.dataLen = uint32_t(s.rgb.size());
            s.registered.resize(n);
            // If this fails, pointRgb stays null and the cloud has no colour. The same-pixel
            // lookup below is not tried, even when the image sizes agree.
            if (s.registration && ORVregisterPoints(s.registration, cx, cy, cz, &rgbChannel, s.registered.data(),
                                                    uint32_t(n)) == ORV_StatusOk) {
                // Read in place: ORV_RegisteredPoint::rgb is 0 for points the colour sensor does not see.
                pointRgb = s.registered[0].rgb;
                // The colours sit inside an array of structures, so the step from one point to the
                // next is the size of the whole structure and not 3.
                rgbStride = sizeof(ORV_RegisteredPoint);
            }
        } else if (haveRgb && color->xRes == cz->xRes && color->yRes == cz->yRes) {
            pointRgb = s.rgb.data();
        }
        const bool rgb = pointRgb != nullptr;
        PointCloud2 &m = out.points;
        m.header = depthHeader;
        m.height = cz->yRes, m.width = cz->xRes;
        // The offsets describe the layout of p[] in the loop below: 12 bytes of x, y, z, and then
        // 4 more at offset 12 when there is colour. Fields, pointStep and p[] have to change
        // together.
        m.fields = {{"x", 0, PointField::kFloat32, 1}, {"y", 4, PointField::kFloat32, 1}, {"z", 8, PointField::kFloat32, 1}};
        if (rgb) m.fields.push_back({"rgb", 12, PointField::kFloat32, 1});
        m.pointStep = rgb ? 16 : 12;
        m.rowStep = m.pointStep * cz->xRes;
        m.isBigendian = false;
        s.points.resize(n * m.pointStep);
        const double sx = metresPerUnit(*cx), sy = metresPerUnit(*cy), sz = metresPerUnit(*cz);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        bool dense = true;
        // When all three channels are float32, the loop avoids three format switches and the
        // conversions through double for each point.
        const bool floats = cx->dataFormat == ORV_DataFormatFloat32 && cy->dataFormat == ORV_DataFormatFloat32 &&
                            cz->dataFormat == ORV_DataFormatFloat32;
        const float fx = float(sx), fy = float(sy), fz = float(sz);
        for (size_t i = 0; i < n; ++i) {
            float p[4];
            float xf, yf, zf;
            if (floats) {
                std::memcpy(&xf, cx->data + 4 * i, 4);
                std::memcpy(&yf, cy->data + 4 * i, 4);
                std::memcpy(&zf, cz->data + 4 * i, 4);
                xf *= fx, yf *= fy, zf *= fz;
            } else {
                xf = float(value(*cx, i) * sx), yf = float(value(*cy, i) * sy), zf = float(value(*cz, i) * sz);
            }
            // Z alone decides. A point without a return stays in the cloud as NaN, which keeps the
            // row and column layout of the sensor and makes the cloud not dense.
            if (std::isfinite(zf) && zf > 0) {
                p[0] = xf, p[1] = yf, p[2] = zf;
            } else {
                p[0] = p[1] = p[2] = nan;
                dense = false;
            }
            if (rgb) {
                // The packed colour of ROS point clouds: 0x00RRGGBB in a float32's bytes.
                const uint8_t *c = pointRgb + rgbStride * i;
                // The bits are copied, not converted to a float value: red 255, green 128 and blue
                // 0 give 0x00FF8000.
                const uint32_t packed = uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
                std::memcpy(&p[3], &packed, 4);
            }
            // Copies 12 or 16 bytes. Without colour p[3] is never set, and the shorter step keeps
            // it out of the message.
            std::memcpy(&s.points[i * m.pointStep], p, m.pointStep);
        }
        // True only if no point had to be replaced by NaN, which lets subscribers skip their own
        // checks for invalid points.
        m.isDense = dense;
        m.data = s.points;
        out.present[size_t(Topic::Points)] = true;
    }
}

} // namespace velmarix::ros2
