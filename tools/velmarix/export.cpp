// `velmarix export`: writes one frame of a live camera or of a recording as
// pictures (PNG), a point cloud (PLY) and a table (CSV).
#include "command.h"
#include "mcap_export.h"
#include "png_writer.h"

#include <velmarix/velmarix.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmarix_cli {
namespace {

const char kUsage[] =
    "usage: velmarix export [--control-udp A.B.C.D:PORT | --control-tcp A.B.C.D:PORT] [--data A.B.C.D:PORT]\n"
    "                       [--recording FILE [--frame N]] [--out PREFIX] [--png] [--ply] [--csv]\n"
    "Writes one frame of a live camera (--data, the address it streams to) or of a recording:\n"
    "  PREFIX-depth.png      distances (or Z) colorized, near red, far blue, no return black\n"
    "  PREFIX-amplitude.png  amplitudes scaled to 8 bits\n"
    "  PREFIX-color.png      the color image\n"
    "  PREFIX.ply            the points (binary little-endian); colored when the color image has the\n"
    "                        depth image's size\n"
    "  PREFIX.csv            row,column,distance,amplitude,x,y,z for every pixel\n"
    "The points are the camera's X/Y/Z channels, or, for cameras that send distances only, computed\n"
    "from the distances and the lens parameters in the camera's flash (a control address is needed;\n"
    "for a recording, the camera that made it). Without --png, --ply or --csv all are written.\n"
    "PREFIX defaults to 'frame'. Exit codes: 0 written, 1 failure, 2 usage.\n"
    "With --mcap FILE every frame goes into an MCAP file of ROS 2 messages ('velmarix export --mcap x --help').\n";

struct FrameDeleter {
    void operator()(ORV_Frame *f) const { ORVfreeFrame(&f); }
};
struct ChannelDeleter {
    void operator()(ORV_Channel *c) const { ORVfreeChannel(&c); }
};
using FramePtr = std::unique_ptr<ORV_Frame, FrameDeleter>;
using ChannelPtr = std::unique_ptr<ORV_Channel, ChannelDeleter>;

struct Handle {
    ORV_WrapperInst *h = nullptr;
    ~Handle() {
        if (h) ORVclose(&h);
    }
};

std::string statusName(ORV_Status s) {
    char name[48] = "";
    ORVstatusToString(s, name, sizeof name);
    return name;
}

std::string gLastEvent;
void onEvent(void *, ORV_Status status, const char *text) {
    if (status < 0 && text) gLastEvent.assign(text, strnlen(text, 512));
}

int fail(const std::string &what, ORV_Status s) {
    std::fprintf(stderr, "velmarix export: %s: %s%s%s\n", what.c_str(), statusName(s).c_str(),
                 gLastEvent.empty() ? "" : " - ", gLastEvent.c_str());
    return 1;
}

bool parseEndpoint(const char *text, uint8_t address[4], uint16_t *port) {
    unsigned a, b, c, d, p;
    char tail;
    if (!text || std::sscanf(text, "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &p, &tail) != 5) return false;
    if (a > 255 || b > 255 || c > 255 || d > 255 || p > 65535) return false;
    address[0] = uint8_t(a), address[1] = uint8_t(b), address[2] = uint8_t(c), address[3] = uint8_t(d);
    *port = uint16_t(p);
    return true;
}

const ORV_Channel *find(const ORV_Frame *f, ORV_ChannelId id, bool last = false) {
    const ORV_Channel *found = nullptr;
    for (uint8_t i = 0; f->channels && i < f->channelsLen; ++i)
        if (f->channels[i] && f->channels[i]->id == id) {
            found = f->channels[i];
            if (!last) break;
        }
    return found;
}

size_t elementSize(ORV_DataFormat f) { return size_t(f) & 0x0F; }

// One element of a channel as a number (little-endian); NaN when absent.
double value(const ORV_Channel *c, size_t i) {
    if (!c || !c->data) return NAN;
    const size_t e = elementSize(c->dataFormat);
    if (e == 0 || (i + 1) * e > c->dataLen) return NAN;
    const uint8_t *p = c->data + i * e;
    switch (c->dataFormat) {
    case ORV_DataFormatUInt8: return p[0];
    case ORV_DataFormatUInt16: return double(uint16_t(p[0] | p[1] << 8));
    case ORV_DataFormatSInt16: return double(int16_t(uint16_t(p[0] | p[1] << 8)));
    case ORV_DataFormatUInt32: return double(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    case ORV_DataFormatSInt32: return double(int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24));
    case ORV_DataFormatFloat32: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    default: return NAN;
    }
}

bool complete(const ORV_Channel *c) {
    return c && c->data && elementSize(c->dataFormat) &&
           size_t(c->xRes) * c->yRes * elementSize(c->dataFormat) <= c->dataLen;
}

bool writeFile(const std::string &path, const std::string &head, const std::vector<uint8_t> &body) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "velmarix export: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
              (body.empty() || std::fwrite(body.data(), 1, body.size(), f) == body.size());
    const int err = errno;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "velmarix export: cannot write %s: %s\n", path.c_str(), std::strerror(err));
    return ok;
}

int run(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--mcap") return runMcapExport(argc, argv);
    uint8_t ctrl[4] = {}, data[4] = {};
    uint16_t ctrlPort = 0, dataPort = 0;
    bool tcp = false, haveCtrl = false, haveData = false, png = false, ply = false, csv = false;
    const char *recording = nullptr;
    long frameIndex = 0;
    std::string prefix = "frame";
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--png") png = true;
        else if (a == "--ply") ply = true;
        else if (a == "--csv") csv = true;
        else if (a == "--control-udp" || a == "--control-tcp") {
            if (!parseEndpoint(v, ctrl, &ctrlPort)) goto bad;
            tcp = a == "--control-tcp", haveCtrl = true, ++i;
        } else if (a == "--data") {
            if (!parseEndpoint(v, data, &dataPort)) goto bad;
            haveData = true, ++i;
        } else if (a == "--recording" && v) recording = argv[++i];
        else if (a == "--out" && v && *v) prefix = argv[++i];
        else if (a == "--frame" && v) {
            char *end = nullptr;
            frameIndex = std::strtol(v, &end, 10);
            if (*end || frameIndex < 0) goto bad;
            ++i;
        } else {
            std::fprintf(stderr, "velmarix export: unknown option or missing value: %s (see --help)\n", argv[i]);
            return 2;
        }
        continue;
    bad:
        std::fprintf(stderr, "velmarix export: bad or missing value for %s (see --help)\n", argv[i]);
        return 2;
    }
    if (!recording && !(haveCtrl && haveData)) {
        std::fprintf(stderr, "velmarix export: give --recording FILE, or a control address and --data (see --help)\n");
        return 2;
    }
    if (!png && !ply && !csv) png = ply = csv = true;

    auto baseConfig = [&](ORV_Config &c) {
        ORVinitConfig(&c);
        c.infoEventEx = onEvent;
        c.verbosity = 5;
        if (haveCtrl && tcp) c.tcpDeviceIpAddr = ctrl, c.tcpDeviceIpAddrLen = 4, c.tcpControlPort = ctrlPort;
        else if (haveCtrl) c.udpControlOutIpAddr = ctrl, c.udpControlOutIpAddrLen = 4, c.udpControlOutPort = ctrlPort;
    };

    // The frame.
    FramePtr frame;
    Handle camera;
    if (haveCtrl) {
        ORV_Config c;
        baseConfig(c);
        c.deviceType = ORV_DeviceTypeGenericEth;
        if (haveData && !recording) {
            c.udpDataIpAddr = data, c.udpDataIpAddrLen = 4, c.udpDataPort = dataPort;
            c.frameQueueLength = 2, c.frameQueueMode = ORV_QueueModeDropOldest;
        }
        char where[32];
        std::snprintf(where, sizeof where, "%u.%u.%u.%u:%u", ctrl[0], ctrl[1], ctrl[2], ctrl[3], ctrlPort);
        if (ORV_Status s = ORVopen(&c, &camera.h); s != ORV_StatusOk) return fail(std::string("cannot open the camera at ") + where, s);
    }
    if (recording) {
        ORV_Config c;
        ORVinitConfig(&c);
        c.infoEventEx = onEvent;
        c.verbosity = 5;
        c.deviceType = ORV_DeviceTypeGenericStream;
        c.moxstreamFilename = const_cast<char *>(recording);
        c.frameQueueLength = 2, c.frameQueueMode = ORV_QueueModeDropOldest;
        Handle rec;
        if (ORV_Status s = ORVopen(&c, &rec.h); s != ORV_StatusOk) return fail(std::string("cannot open ") + recording, s);
        float total = 0;
        ORVgetLibParam(rec.h, ORV_LibParamStreamTotalFrameCount, &total);
        if (frameIndex >= long(total)) {
            std::fprintf(stderr, "velmarix export: %s holds %.0f frames; there is no frame %ld\n", recording,
                         double(total), frameIndex);
            return 1;
        }
        // A jump delivers the frame at that index.
        if (ORV_Status s = ORVsetLibParam(rec.h, ORV_LibParamStreamPos, float(frameIndex)); s != ORV_StatusOk)
            return fail(std::string("cannot go to frame ") + std::to_string(frameIndex) + " of " + recording, s);
        ORV_Frame *f = nullptr;
        if (ORV_Status s = ORVgetFrame(rec.h, &f, 5000); s != ORV_StatusOk)
            return fail(std::string("no frame from ") + recording, s);
        frame.reset(f);
    } else {
        ORV_Frame *f = nullptr;
        if (ORV_Status s = ORVgetFrame(camera.h, &f, 5000); s != ORV_StatusOk)
            return fail("no frame from the camera within 5 s", s);
        frame.reset(f);
    }

    const ORV_Channel *dist = find(frame.get(), ORV_ChannelIdDistance);
    const ORV_Channel *amp = find(frame.get(), ORV_ChannelIdAmplitude);
    const ORV_Channel *color = find(frame.get(), ORV_ChannelIdColor);
    const ORV_Channel *cx = find(frame.get(), ORV_ChannelIdX, true), *cy = find(frame.get(), ORV_ChannelIdY, true),
                      *cz = find(frame.get(), ORV_ChannelIdZ, true);
    if (dist && !complete(dist)) dist = nullptr;
    if (amp && !complete(amp)) amp = nullptr;

    // The points: the camera's, or computed from the distances.
    ChannelPtr px, py, pz;
    if (!(cx && cy && cz && complete(cx) && complete(cy) && complete(cz) && cx->xRes == cz->xRes && cy->xRes == cz->xRes &&
          cx->yRes == cz->yRes && cy->yRes == cz->yRes)) {
        cx = cy = cz = nullptr;
        if (dist && camera.h && (ply || csv)) {
            ORV_IntrinsicData sets[2];
            uint32_t n = 2;
            if (ORV_Status s = ORVgetLensParameters(camera.h, sets, &n, nullptr, nullptr); s != ORV_StatusOk) {
                fail("cannot read the lens parameters from the camera's flash", s);
            } else {
                const ORV_IntrinsicData *lens = nullptr;
                for (uint32_t k = 0; k < n; ++k)
                    if (sets[k].xRes == dist->xRes && sets[k].yRes == dist->yRes && sets[k].fx != 0) lens = &sets[k];
                ORV_Channel *x = nullptr, *y = nullptr, *z = nullptr;
                ORV_Status s2 = lens ? ORVdistancesToXYZ(dist, lens, &x, &y, &z) : ORV_StatusNotSupported;
                px.reset(x), py.reset(y), pz.reset(z);
                if (s2 == ORV_StatusOk) cx = x, cy = y, cz = z;
                else if (!lens)
                    std::fprintf(stderr, "velmarix export: the camera has no lens parameters for %ux%u: no points\n",
                                 dist->xRes, dist->yRes);
                else fail("cannot compute the points", s2);
            }
        } else if (dist && (ply || csv)) {
            std::fprintf(stderr, "velmarix export: the frame has no X/Y/Z; give the camera's control address to "
                                 "compute them from the distances\n");
        }
    }

    int written = 0, failed = 0;
    RgbImage colorRgb;
    const bool haveColor = color && colorToRgb(color->data, color->dataLen, color->dataFormat, color->xRes,
                                                color->yRes, &colorRgb);
    if (png) {
        std::string error;
        const ORV_Channel *depth = dist ? dist : cz;
        RgbImage img;
        if (depth && colorizeDepth(depth->data, depth->dataFormat, depth->xRes, depth->yRes, &img)) {
            if (writePng(prefix + "-depth.png", img, &error)) ++written, std::printf("%s-depth.png\n", prefix.c_str());
            else ++failed, std::fprintf(stderr, "velmarix export: %s-depth.png: %s\n", prefix.c_str(), error.c_str());
        }
        if (amp) {
            RgbImage a;
            a.width = amp->xRes, a.height = amp->yRes;
            const size_t n = size_t(a.width) * a.height;
            double top = 1;
            for (size_t i = 0; i < n; ++i) top = std::max(top, value(amp, i));
            a.rgb.resize(n * 3);
            for (size_t i = 0; i < n; ++i) {
                const double v = value(amp, i);
                a.rgb[3 * i] = a.rgb[3 * i + 1] = a.rgb[3 * i + 2] = uint8_t(std::isfinite(v) ? 255.0 * v / top : 0);
            }
            if (writePng(prefix + "-amplitude.png", a, &error)) ++written, std::printf("%s-amplitude.png\n", prefix.c_str());
            else ++failed, std::fprintf(stderr, "velmarix export: %s-amplitude.png: %s\n", prefix.c_str(), error.c_str());
        }
        if (haveColor) {
            if (writePng(prefix + "-color.png", colorRgb, &error)) ++written, std::printf("%s-color.png\n", prefix.c_str());
            else ++failed, std::fprintf(stderr, "velmarix export: %s-color.png: %s\n", prefix.c_str(), error.c_str());
        }
    }
    if (ply && cz) {
        const size_t n = size_t(cz->xRes) * cz->yRes;
        const bool colored = haveColor && colorRgb.width == cz->xRes && colorRgb.height == cz->yRes;
        std::vector<uint8_t> body;
        size_t count = 0;
        for (size_t i = 0; i < n; ++i) {
            const float p[3] = {float(value(cx, i)), float(value(cy, i)), float(value(cz, i))};
            if (!(p[2] > 0)) continue;  // no point
            const uint8_t *b = reinterpret_cast<const uint8_t *>(p);
            body.insert(body.end(), b, b + 12);  // x86-64 floats are little-endian
            if (colored) body.insert(body.end(), &colorRgb.rgb[3 * i], &colorRgb.rgb[3 * i] + 3);
            ++count;
        }
        std::string head = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(count) +
                           "\nproperty float x\nproperty float y\nproperty float z\n";
        if (colored) head += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
        head += "end_header\n";
        if (writeFile(prefix + ".ply", head, body)) ++written, std::printf("%s.ply (%zu points)\n", prefix.c_str(), count);
        else ++failed;
    }
    if (csv) {
        const ORV_Channel *shape = dist ? dist : cz;
        if (shape) {
            std::string text = "row,column,distance,amplitude,x,y,z\n";
            auto cell = [&](const ORV_Channel *c, size_t i, bool last) {
                const double v = c && c->xRes == shape->xRes && c->yRes == shape->yRes ? value(c, i) : NAN;
                char buf[32] = "";
                if (std::isfinite(v)) std::snprintf(buf, sizeof buf, "%.6g", v);
                text += buf;
                text += last ? '\n' : ',';
            };
            for (size_t r = 0; r < shape->yRes; ++r)
                for (size_t k = 0; k < shape->xRes; ++k) {
                    const size_t i = r * shape->xRes + k;
                    text += std::to_string(r) + "," + std::to_string(k) + ",";
                    cell(dist, i, false), cell(amp, i, false), cell(cx, i, false), cell(cy, i, false), cell(cz, i, true);
                }
            if (writeFile(prefix + ".csv", text, {})) ++written, std::printf("%s.csv\n", prefix.c_str());
            else ++failed;
        }
    }
    if (written == 0 && failed == 0) std::fprintf(stderr, "velmarix export: the frame has nothing to export\n");
    return failed == 0 && written > 0 ? 0 : 1;
}

Command reg{"export", "write one frame as PNG pictures, a PLY point cloud and a CSV table", &run};

} // namespace
} // namespace velmarix_cli
