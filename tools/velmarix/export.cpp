// `velmarix export`: writes one frame of a live camera or of a recording as
// pictures (PNG), a point cloud (PLY) and a table (CSV); with --mcap, every
// frame as ROS 2 messages in an MCAP file (mcap_export.cpp).
#include "camera_source.h"
#include "command.h"
#include "json_writer.h"
#include "mcap_export.h"
#include "ply_writer.h"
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

// Takes one frame from a live camera or a recording and writes it in up to three forms. run()
// settles the source, fetches the frame, picks its channels and gets the points from X/Y/Z
// channels or computes them from the distances; PNG, PLY and CSV then share these channels. find()
// returns pointers into the frame, so the FramePtr must outlive their use. The counters written
// and failed decide the exit code. With --mcap, run() hands over to runMcapExport() before any of
// this.
struct FrameDeleter {
    void operator()(ORV_Frame *f) const { ORVfreeFrame(&f); }
};
// Used for the channels that ORVdistancesToXYZ() creates; channels found in a frame belong to the
// frame and must not get this deleter.
struct ChannelDeleter {
    void operator()(ORV_Channel *c) const { ORVfreeChannel(&c); }
};
using FramePtr = std::unique_ptr<ORV_Frame, FrameDeleter>;
using ChannelPtr = std::unique_ptr<ORV_Channel, ChannelDeleter>;

// Closes the instance on every way out of run(), early returns included. h is handed out by
// address to be filled in, and a null h is not closed. Do not copy a Handle: both copies would
// close the same instance.
struct Handle {
    ORV_WrapperInst *h = nullptr;
    ~Handle() {
        if (h) ORVclose(&h);
    }
};

// Text of the latest failure event, which fail() appends to its own message.
std::string gLastEvent;
void onEvent(void *, ORV_Status status, const char *text) {
    // Events with a status of 0 or above are dropped. strnlen() caps the copy at 512 bytes and
    // reads no further, even when no terminator came before.
    if (status < 0 && text) gLastEvent.assign(text, strnlen(text, 512));
}

// Returns the exit code for failure, so that run() can print and leave in one statement. Where the
// result is ignored, the message is printed and the export goes on.
int fail(const std::string &what, ORV_Status s) {
    std::fprintf(stderr, "velmarix export: %s: %s%s%s\n", what.c_str(), statusName(s).c_str(),
                 gLastEvent.empty() ? "" : " - ", gLastEvent.c_str());
    return 1;
}

// Null when no channel has the id. With last set the search runs to the end and gives the last of
// several channels with the same id; run() asks for X, Y and Z in this way.
const ORV_Channel *find(const ORV_Frame *f, ORV_ChannelId id, bool last = false) {
    const ORV_Channel *found = nullptr;
    for (uint8_t i = 0; f->channels && i < f->channelsLen; ++i)
        if (f->channels[i] && f->channels[i]->id == id) {
            found = f->channels[i];
            if (!last) break;
        }
    return found;
}

// The low four bits of the format value are used as the size of one element in bytes. A result of
// 0 means that elements cannot be addressed singly, and value() and complete() refuse such a
// channel.
size_t elementSize(ORV_DataFormat f) { return size_t(f) & 0x0F; }

// One element of a channel as a number (little-endian); NaN when absent.
double value(const ORV_Channel *c, size_t i) {
    if (!c || !c->data) return NAN;
    const size_t e = elementSize(c->dataFormat);
    // Tests the end of the element, not its start: with 2-byte elements and 10 bytes of data,
    // index 4 is the last one read and index 5 gives NaN.
    if (e == 0 || (i + 1) * e > c->dataLen) return NAN;
    const uint8_t *p = c->data + i * e;
    switch (c->dataFormat) {
    case ORV_DataFormatUInt8: return p[0];
    case ORV_DataFormatUInt16: return double(uint16_t(p[0] | p[1] << 8));
    // The bytes are joined unsigned and then reinterpreted, so FF FF gives -1 here and 65535 in
    // the unsigned case above.
    case ORV_DataFormatSInt16: return double(int16_t(uint16_t(p[0] | p[1] << 8)));
    case ORV_DataFormatUInt32: return double(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    case ORV_DataFormatSInt32: return double(int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24));
    // memcpy() avoids a misaligned read, since the data need not be aligned for a float. The bytes
    // are taken in the host's order.
    case ORV_DataFormatFloat32: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    default: return NAN;
    }
}

// Makes sure the data covers the whole resolution: 320x240 with 2-byte elements needs 153600
// bytes. Extra bytes are accepted. The size_t cast keeps the product from being computed in int.
bool complete(const ORV_Channel *c) {
    return c && c->data && elementSize(c->dataFormat) &&
           size_t(c->xRes) * c->yRes * elementSize(c->dataFormat) <= c->dataLen;
}

// Writes head and then body; an empty body is allowed, and the CSV table passes all its text as
// head. Failures are reported here, so the caller only has to count them.
bool writeFile(const std::string &path, const std::string &head, const std::vector<uint8_t> &body) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "velmarix export: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
              (body.empty() || std::fwrite(body.data(), 1, body.size(), f) == body.size());
    // Saved before fclose(), which may overwrite errno.
    const int err = errno;
    // fclose() stands first in the expression so that it runs even after a failed write. Its
    // result counts because buffered data may not be written out until then.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "velmarix export: cannot write %s: %s\n", path.c_str(), std::strerror(err));
    return ok;
}

struct {
    CameraSource source;
    std::string recording, prefix = "frame";
    long frameIndex = 0;
    // -1 stands for "not given", as 0 is a valid frame mode; run() then leaves the configured mode
    // alone.
    int frameMode = -1;
    bool png = false, ply = false, csv = false, ascii = false, json = false;
    McapExportArgs mcap;
} gArgs;

void setup(CLI::App &app) {
    app.description(
        "Writes one frame of a camera or of a recording:\n"
        "  PREFIX-depth.png      distances (or Z) colorized, near red, far blue, no return black\n"
        "  PREFIX-amplitude.png  amplitudes scaled to 8 bits\n"
        "  PREFIX-color.png      the color image\n"
        "  PREFIX.ply            the points in millimetres (binary little-endian; --ascii for text), each\n"
        "                        with the colour the colour camera sees at it (grey where it sees none)\n"
        "                        and the amplitude\n"
        "  PREFIX.csv            row,column,distance,amplitude,x,y,z for every pixel\n"
        "The points are the camera's X/Y/Z channels, or, for cameras that send distances only, computed\n"
        "from the distances and the lens parameters in the camera's flash, or in the recording (recordings\n"
        "carry their camera's lens data; for older ones give the control address of the camera that made\n"
        "it). Without --png, --ply or --csv all are written; a file asked for that cannot be written is a\n"
        "failure.\n"
        "With --mcap FILE every frame of the source goes into an MCAP file of ROS 2 messages instead.");
    addCameraSource(app, gArgs.source, kAnySource);
    // The empty group hides this second spelling from the help text. It has its own variable,
    // which lets run() notice when the recording is given both ways.
    app.add_option("--recording", gArgs.recording, "the same as FILE")->type_name("FILE")->group("");
    app.add_option("--frame-mode", gArgs.frameMode, "set this frame mode while opening the camera (6: distance, "
                                                     "amplitude, color)")
        ->check(CLI::Range(0, 25))->type_name("N");
    CLI::Option *frame = app.add_option("--frame", gArgs.frameIndex, "with a recording: the frame to export (default 0)")
        ->check(CLI::NonNegativeNumber)->type_name("N");
    CLI::Option *out = app.add_option("--out", gArgs.prefix, "the files' common beginning (default 'frame')")
        ->check([](const std::string &v) { return v.empty() ? "an empty prefix" : ""; })->type_name("PREFIX");
    CLI::Option *png = app.add_flag("--png", gArgs.png, "write the PNG pictures");
    CLI::Option *ply = app.add_flag("--ply", gArgs.ply, "write the PLY point cloud");
    CLI::Option *ascii = app.add_flag("--ascii", gArgs.ascii, "the PLY as text instead of binary little-endian");
    CLI::Option *csv = app.add_flag("--csv", gArgs.csv, "write the CSV table");
    addJsonOption(app, gArgs.json, "the files written as JSON objects, one a line");
    // --mcap writes every frame into one file instead of one frame into pictures and tables.
    CLI::Option *mcap = addMcapOptions(app, gArgs.mcap);
    // CLI11's get_option() throws for an unknown name, so --json must already be registered here.
    // --frame-mode is not in the list because it is passed on to the MCAP export.
    for (CLI::Option *single : {frame, out, png, ply, ascii, csv, app.get_option("--json")}) mcap->excludes(single);
    app.footer("Exit codes: 0 written, 1 failure, 2 usage error.");
}

// A file written: its name, as a line of text or a JSON object.
void announce(const std::string &path, const char *kind, long points = -1) {
    if (gArgs.json) {
        JsonLine line;
        line.text("type", "written").text("kind", kind).text("file", path);
        if (points >= 0) line.integer("points", points);
        line.print();
    } else if (points >= 0) {
        std::printf("%s (%ld points)\n", path.c_str(), points);
    } else {
        std::printf("%s\n", path.c_str());
    }
}

int run() {
    CameraSource &source = gArgs.source;
    if (!gArgs.recording.empty()) {
        if (!source.recording.empty()) return usageError("export", "give the recording once (FILE or --recording)");
        source.recording = gArgs.recording;
    }
    // Local copies, because the default chosen below changes them while gArgs keeps what the user
    // asked for.
    bool png = gArgs.png, ply = gArgs.ply, csv = gArgs.csv;
    const long frameIndex = gArgs.frameIndex;
    const std::string &prefix = gArgs.prefix;
    // Comes before the default below and before the source is prepared, both of which concern the
    // single-frame export only.
    if (!gArgs.mcap.out.empty()) return runMcapExport(source, gArgs.mcap, gArgs.frameMode);
    // No format asked for means all three.
    if (!png && !ply && !csv) png = ply = csv = true;

    ORV_Config sourceConfig;
    ORVinitConfig(&sourceConfig);
    sourceConfig.infoEventEx = onEvent;
    sourceConfig.verbosity = 5;
    sourceConfig.deviceType = ORV_DeviceTypeGenericEth;
    sourceConfig.frameQueueLength = 2;
    sourceConfig.frameQueueMode = ORV_QueueModeDropOldest;
    // Set before prepareSource() and the opening, since the mode is to be applied while the camera
    // is opened.
    if (gArgs.frameMode >= 0) sourceConfig.frameMode = static_cast<ORV_FrameMode>(gArgs.frameMode);
    // A result other than 0 is already the exit code.
    if (const int rc = prepareSource("export", source, sourceConfig,
                                     kSourceRequired | kDataRequired | kRecordingWithCamera))
        return rc;
    const bool fromRecording = source.chosen == kRecordingSource;
    // Null for a live camera. The messages that print it are reached only with a recording.
    const char *recording = fromRecording ? source.recordingPath.c_str() : nullptr;

    // The frame; the camera (for its lens parameters) is the source itself, or
    // for a recording the camera whose control address came with it.
    FramePtr frame;
    // Stays null only for a recording without a control address; the code below uses this to
    // decide where the lens parameters come from.
    Handle camera;
    Handle rec; // the playback of a recording: its lens parameters come from the file
    if (!fromRecording) {
        if (ORV_Status s = openSource(source, sourceConfig, &camera.h); s != ORV_StatusOk)
            return fail("cannot open " + source.description, s);
    } else if (source.addresses.haveControl) {
        // A configuration of its own with just the control addresses, because this camera is
        // opened for its lens parameters while the frame comes from the recording.
        ORV_Config c;
        ORVinitConfig(&c);
        c.infoEventEx = onEvent;
        c.verbosity = 5;
        c.deviceType = ORV_DeviceTypeGenericEth;
        c.udpControlOutIpAddr = sourceConfig.udpControlOutIpAddr;
        c.udpControlOutIpAddrLen = sourceConfig.udpControlOutIpAddrLen;
        c.udpControlOutPort = sourceConfig.udpControlOutPort;
        c.tcpDeviceIpAddr = sourceConfig.tcpDeviceIpAddr;
        c.tcpDeviceIpAddrLen = sourceConfig.tcpDeviceIpAddrLen;
        c.tcpControlPort = sourceConfig.tcpControlPort;
        if (ORV_Status s = ORVopen(&c, &camera.h); s != ORV_StatusOk)
            return fail("cannot open the camera " + describeCamera(c, false), s);
    }
    if (fromRecording) {
        if (ORV_Status s = ORVopen(&sourceConfig, &rec.h); s != ORV_StatusOk) {
            reportOpenFailure("export", source, s);
            return 1;
        }
        // Starts at 0, so if no count is delivered the test below refuses every index instead of
        // comparing with an undefined value.
        float total = 0;
        ORVgetLibParam(rec.h, ORV_LibParamStreamTotalFrameCount, &total);
        // Indexes count from 0: with 100 frames, 99 is the last one accepted and 100 is refused.
        if (frameIndex >= long(total)) {
            std::fprintf(stderr, "velmarix export: %s holds %.0f frames; there is no frame %ld\n", recording,
                         double(total), frameIndex);
            return 1;
        }
        // A jump delivers the frame at that index.
        if (ORV_Status s = ORVsetLibParam(rec.h, ORV_LibParamStreamPos, float(frameIndex)); s != ORV_StatusOk)
            return fail(std::string("cannot go to frame ") + std::to_string(frameIndex) + " of " + recording, s);
        ORV_Frame *f = nullptr;
        // Waits up to 5000 ms, the "5 s" named in the message for a live camera below.
        if (ORV_Status s = ORVgetFrame(rec.h, &f, 5000); s != ORV_StatusOk)
            return fail(std::string("no frame from ") + recording, s);
        frame.reset(f);
    } else {
        ORV_Frame *f = nullptr;
        if (ORV_Status s = ORVgetFrame(camera.h, &f, 5000); s != ORV_StatusOk)
            return fail("no frame from " + source.description + " within 5 s", s);
        frame.reset(f);
    }

    const ORV_Channel *dist = find(frame.get(), ORV_ChannelIdDistance);
    const ORV_Channel *amp = find(frame.get(), ORV_ChannelIdAmplitude);
    const ORV_Channel *color = find(frame.get(), ORV_ChannelIdColor);
    const ORV_Channel *cx = find(frame.get(), ORV_ChannelIdX, true), *cy = find(frame.get(), ORV_ChannelIdY, true),
                      *cz = find(frame.get(), ORV_ChannelIdZ, true);
    // An incomplete channel is treated as absent, so the code from here on needs only a null test.
    // Colour is not tested here; colorToRgb() gets the data length along with the format.
    if (dist && !complete(dist)) dist = nullptr;
    if (amp && !complete(amp)) amp = nullptr;

    // The points: the camera's, or computed from the distances with the
    // camera's flash, or with the recording's lens data when no camera is given.
    ORV_WrapperInst *const lensHandle = camera.h ? camera.h : rec.h;
    // True when the reason for missing points has already been printed; it keeps the PLY branch
    // from printing a second message.
    bool pointsMissing = false;
    // Own the computed channels while cx, cy and cz point to them, so they must live until PLY and
    // CSV are written.
    ChannelPtr px, py, pz;
    // The three channels are used as one set with a common index, so all must be present, complete
    // and equal in resolution. Otherwise all three are set to null; from here on a non-null cz
    // means that cx and cy are there too.
    if (!(cx && cy && cz && complete(cx) && complete(cy) && complete(cz) && cx->xRes == cz->xRes && cy->xRes == cz->xRes &&
          cx->yRes == cz->yRes && cy->yRes == cz->yRes)) {
        cx = cy = cz = nullptr;
        ORV_IntrinsicData sets[2];
        // Goes in as the capacity of sets and afterwards limits the loop over them.
        uint32_t n = 2;
        // The lens parameters are read only when distances exist and PLY or CSV is wanted; PNG
        // pictures need no points.
        const ORV_Status lensStatus =
            dist && (ply || csv) ? ORVgetLensParameters(lensHandle, sets, &n, nullptr, nullptr) : ORV_StatusNotSupported;
        if (dist && (ply || csv) && lensStatus != ORV_StatusOk) {
            // Not an immediate return: the PNG pictures and the CSV table, with empty x, y and z,
            // can still be written.
            pointsMissing = true;
            if (camera.h) fail("cannot read the lens parameters from the camera's flash", lensStatus);
            else
                std::fprintf(stderr, "velmarix export: the frame has no X/Y/Z and %s carries no lens data to compute "
                                     "them from the distances; give the control address of the camera that made it\n",
                             recording);
        } else if (dist && (ply || csv)) {
            // Lens parameters hold for one resolution, so a set must match the distance channel
            // exactly. Sets with fx of 0 are passed over, and of several matches the last one
            // wins.
            const ORV_IntrinsicData *lens = nullptr;
            for (uint32_t k = 0; k < n; ++k)
                if (sets[k].xRes == dist->xRes && sets[k].yRes == dist->yRes && sets[k].fx != 0) lens = &sets[k];
            ORV_Channel *x = nullptr, *y = nullptr, *z = nullptr;
            ORV_Status s2 = lens ? ORVdistancesToXYZ(dist, lens, &x, &y, &z) : ORV_StatusNotSupported;
            // Ownership is taken before the status is looked at, so channels delivered by a call
            // that then failed are freed as well.
            px.reset(x), py.reset(y), pz.reset(z);
            if (s2 == ORV_StatusOk) cx = x, cy = y, cz = z;
            else if (!lens)
                std::fprintf(stderr, "velmarix export: the lens data has no parameters for %ux%u: no points\n",
                             dist->xRes, dist->yRes);
            else fail("cannot compute the points", s2);
            pointsMissing = s2 != ORV_StatusOk;
        }
    }

    // Both are needed for the exit code, since a run may write one file and fail at another.
    int written = 0, failed = 0;
    RgbImage colorRgb;
    // Decoded once and used twice, for the colour picture and for colouring the points.
    const bool haveColor = color && colorToRgb(color->data, color->dataLen, color->dataFormat, color->xRes,
                                                color->yRes, &colorRgb);
    if (png) {
        std::string error;
        // Z stands in when the frame has no usable distances.
        const ORV_Channel *depth = dist ? dist : cz;
        RgbImage img;
        if (depth && colorizeDepth(depth->data, depth->dataFormat, depth->xRes, depth->yRes, &img)) {
            if (writePng(prefix + "-depth.png", img, &error)) ++written, announce(prefix + "-depth.png", "depth");
            else ++failed, std::fprintf(stderr, "velmarix export: %s-depth.png: %s\n", prefix.c_str(), error.c_str());
        }
        if (amp) {
            RgbImage a;
            a.width = amp->xRes, a.height = amp->yRes;
            const size_t n = size_t(a.width) * a.height;
            // Starting at 1 avoids a division by zero for an all-zero picture, which comes out
            // black. The argument order in max() matters: the comparison with a NaN is false, so
            // top keeps its value.
            double top = 1;
            for (size_t i = 0; i < n; ++i) top = std::max(top, value(amp, i));
            a.rgb.resize(n * 3);
            for (size_t i = 0; i < n; ++i) {
                // Scales to the largest amplitude: with a top of 2000, a value of 500 gives 63.75,
                // stored as 63 in all three colours. Elements that are not finite become black.
                const double v = value(amp, i);
                a.rgb[3 * i] = a.rgb[3 * i + 1] = a.rgb[3 * i + 2] = uint8_t(std::isfinite(v) ? 255.0 * v / top : 0);
            }
            if (writePng(prefix + "-amplitude.png", a, &error)) ++written, announce(prefix + "-amplitude.png", "amplitude");
            else ++failed, std::fprintf(stderr, "velmarix export: %s-amplitude.png: %s\n", prefix.c_str(), error.c_str());
        }
        if (haveColor) {
            if (writePng(prefix + "-color.png", colorRgb, &error)) ++written, announce(prefix + "-color.png", "color");
            else ++failed, std::fprintf(stderr, "velmarix export: %s-color.png: %s\n", prefix.c_str(), error.c_str());
        }
    }
    if (ply && cz) {
        // Colour from the registration with the colour camera's lens and place.
        ColorCamera colorCamera;
        // The recording is named only when no camera is open, in step with the choice of
        // lensHandle.
        const bool haveCamera = haveColor && colorCameraOf(lensHandle, camera.h ? nullptr : recording, &colorCamera);
        // The library undistorts decoded colour images only, never a JPEG.
        if (color->dataFormat == ORV_DataFormatJpeg) colorCamera.undistorted = false;
        // Wraps the pixels of colorRgb as a channel without copying them. It owns nothing, so
        // colorRgb must stay alive and unchanged until writePly() returns.
        ORV_Channel rgbChannel{};
        if (haveCamera) {
            rgbChannel.id = ORV_ChannelIdColor;
            rgbChannel.xRes = uint16_t(colorRgb.width), rgbChannel.yRes = uint16_t(colorRgb.height);
            rgbChannel.dataFormat = ORV_DataFormatRgb24;
            rgbChannel.data = colorRgb.rgb.data();
            rgbChannel.dataLen = uint32_t(colorRgb.rgb.size());
        }
        PlyInput in;
        in.x = cx, in.y = cy, in.z = cz, in.amplitude = amp;
        // Image and camera are passed together or not at all, as colouring a point needs both.
        in.color = haveCamera ? &rgbChannel : nullptr;
        in.camera = haveCamera ? &colorCamera : nullptr;
        PlyResult result;
        std::string error;
        if (writePly(prefix + ".ply", in, gArgs.ascii, &result, &error)) {
            ++written;
            // The JSON object carries the point count alone; the text line adds how many points
            // got a colour.
            if (gArgs.json)
                announce(prefix + ".ply", "points", long(result.points));
            else
                std::printf("%s.ply (%zu points%s)\n", prefix.c_str(), result.points,
                            result.hasColor ? (", " + std::to_string(result.colored) + " coloured").c_str()
                                            : ", no colour");
            // Printed only if the frame had a colour image; without one, the "no colour" in the
            // line above says enough.
            if (haveColor && !result.hasColor)
                std::fprintf(stderr, "velmarix export: no colour in %s.ply: the lens data has no colour camera\n",
                             prefix.c_str());
        } else {
            ++failed;
            std::fprintf(stderr, "velmarix export: %s.ply: %s\n", prefix.c_str(), error.c_str());
        }
    } else if (ply) {
        // Asked for and not written: say so, and fail.
        ++failed;
        if (!pointsMissing) std::fprintf(stderr, "velmarix export: the frame has no points: no %s.ply\n", prefix.c_str());
    }
    if (csv) {
        // Sets the rows and columns of the table; the other channels are read only where their
        // resolution is the same.
        const ORV_Channel *shape = dist ? dist : cz;
        if (shape) {
            std::string text = "row,column,distance,amplitude,x,y,z\n";
            auto cell = [&](const ORV_Channel *c, size_t i, bool last) {
                // A channel that is absent or has another resolution gives NaN, and NaN becomes an
                // empty cell. A row without points thus reads 1,2,1500,87,,, and keeps its seven
                // columns.
                const double v = c && c->xRes == shape->xRes && c->yRes == shape->yRes ? value(c, i) : NAN;
                char buf[32] = "";
                // Six significant digits: 1234.567 is written as 1234.57.
                if (std::isfinite(v)) std::snprintf(buf, sizeof buf, "%.6g", v);
                text += buf;
                text += last ? '\n' : ',';
            };
            for (size_t r = 0; r < shape->yRes; ++r)
                for (size_t k = 0; k < shape->xRes; ++k) {
                    // Row-major index shared by all channels: with 320 columns, row 1 and column 2
                    // give 322.
                    const size_t i = r * shape->xRes + k;
                    text += std::to_string(r) + "," + std::to_string(k) + ",";
                    cell(dist, i, false), cell(amp, i, false), cell(cx, i, false), cell(cy, i, false), cell(cz, i, true);
                }
            if (writeFile(prefix + ".csv", text, {})) ++written, announce(prefix + ".csv", "table");
            else ++failed;
        }
    }
    // Reached, for example, when only --png was given and the frame has no channel to draw.
    // Nothing failed, yet nothing was written, and the exit code is 1.
    if (written == 0 && failed == 0) std::fprintf(stderr, "velmarix export: the frame has nothing to export\n");
    return failed == 0 && written > 0 ? 0 : 1;
}

} // namespace

// extern gives the constant external linkage, which const would otherwise take away, so that other
// source files can refer to the command.
extern const Command exportCommand{
    "export", "write one frame as PNG pictures, a PLY point cloud and a CSV table, or every frame as MCAP", &setup, &run};
} // namespace velmarix_cli
