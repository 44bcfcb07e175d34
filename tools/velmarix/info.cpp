// `velmarix info`: what a moxstream file holds: its header, the frames it
// really contains, duration and frame rate, and the channels of its first
// frame; says when a recording was never closed (its frame count still twelve
// zeros) or ends in a cut record, and then exits 1.
#include "camera_source.h"
#include "command.h"

#include "json_writer.h"
#include "lens_info.h"
#include "options.h"

#include <velmarix/velmarix.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace velmarix_cli {
namespace {

// Describes one recording, either as a listing or as a single JSON line. run has the library scan
// the file, reports the header facts, then plays frame 0 to learn its channels and collects notes
// on damage. Playback hands the frame over through the global gFirst: onFirstFrame fills it, and
// firstFrameChannels reads and frees it. The listing is printed as the facts come in, while the
// JSON object grows alongside and is printed once, at the point where run ends.
const char *channelName(ORV_ChannelId id) {
    switch (id) {
    case ORV_ChannelIdDistance: return "distance";
    case ORV_ChannelIdAmplitude: return "amplitude";
    case ORV_ChannelIdX: return "x";
    case ORV_ChannelIdY: return "y";
    case ORV_ChannelIdZ: return "z";
    case ORV_ChannelIdAuxiliary8: return "auxiliary8";
    case ORV_ChannelIdFlags: return "flags";
    case ORV_ChannelIdPhase0: return "phase0";
    case ORV_ChannelIdCustom01: return "custom01";
    case ORV_ChannelIdCustom02: return "custom02";
    case ORV_ChannelIdCustom03: return "custom03";
    case ORV_ChannelIdPhase90: return "phase90";
    case ORV_ChannelIdPhase180: return "phase180";
    case ORV_ChannelIdPhase270: return "phase270";
    case ORV_ChannelIdRawImages: return "raw-images";
    case ORV_ChannelIdColor: return "color";
    case ORV_ChannelIdPhase: return "phase";
    case ORV_ChannelIdIntensities: return "intensities";
    case ORV_ChannelIdAuxiliary16: return "auxiliary16";
    }
    // Reached for an id without a case above, so such a channel is still listed with its size and
    // format.
    return "unknown";
}

// Holds copies of the channel's values, so the list stays usable after the frame is freed.
struct ChannelInfo {
    std::string name;
    uint16_t width = 0, height = 0;
    unsigned format = 0;
    std::string unit;
};

// The first frame, as the library's playback delivers it.
ORV_Frame *gFirst = nullptr;
void onFirstFrame(ORV_WrapperInst *, ORV_Frame *frame) {
    // Only the first frame is kept; later calls find gFirst set and do nothing. The clone is
    // needed because firstFrameChannels reads the frame after this callback has returned and the
    // handle is closed.
    if (!gFirst) ORVcloneFrame(frame, &gFirst);
}

// The channels of the recording's first frame; empty when it cannot be played.
std::vector<ChannelInfo> firstFrameChannels(const char *path) {
    std::vector<ChannelInfo> channels;
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericStream;
    // The configuration field is a non-const char pointer, hence the cast.
    config.moxstreamFilename = const_cast<char *>(path);
    // The callback has to be in place before ORVopen, since the seek below delivers its frame
    // through it.
    config.frameArrivedEx = onFirstFrame;
    config.verbosity = 0;
    ORV_WrapperInst *handle = nullptr;
    if (ORVopen(&config, &handle) != ORV_StatusOk) return channels;
    ORVsetLibParam(handle, ORV_LibParamStreamPos, 0.0f); // delivers frame 0 to the callback
    // The clone doesn't depend on the handle, so the handle can be closed here, before the test
    // for a missing frame, and both outcomes release it.
    ORVclose(&handle);
    if (!gFirst) return channels;
    for (uint32_t c = 0; c < gFirst->channelsLen; ++c) {
        const ORV_Channel *channel = gFirst->channels[c];
        ChannelInfo info;
        info.name = channelName(channel->id);
        info.width = channel->xRes;
        info.height = channel->yRes;
        info.format = static_cast<unsigned>(channel->dataFormat);
        // Starts empty so that a unit the library gives no text for is left out of the listing.
        char unit[32] = "";
        ORVunitToString(channel->unit, unit, sizeof unit);
        info.unit = unit;
        channels.push_back(info);
    }
    // Releases the clone made in onFirstFrame; the names and units were copied into channels
    // before this.
    ORVfreeFrame(&gFirst);
    return channels;
}

// Static storage, because CLI11 writes through references to these fields after setup has
// returned.
struct {
    std::string path;
    bool json = false;
} gArgs;

void setup(CLI::App &app) {
    app.description("Describes a recording: its header, frames, duration, rate and channels, and whether it is\n"
                    "intact.");
    app.add_option("FILE", gArgs.path, "the recording (.moxstream)")->required();
    addJsonOption(app, gArgs.json, "one JSON object on one line instead of the listing");
    app.footer("Exit codes: 0 an intact recording, 1 a damaged or unreadable one (the notes say what\n"
               "'velmarix repair' would do), 2 usage error.");
}

int run() {
    const char *path = gArgs.path.c_str();
    const bool json = gArgs.json;
    // Opened only to get a system error text for a missing or unreadable file. It is closed at
    // once, as the library opens the recording by its path.
    if (FILE *file = std::fopen(path, "rb")) {
        std::fclose(file);
    } else {
        std::fprintf(stderr, "velmarix info: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    ORV_MoxstreamReport report;
    const ORV_Status status = ORVinspectMoxstreamFile(path, &report);
    // This status is handled before anything is printed, because without a header there are no
    // facts to show. An unknown version is handled further down, after the header lines.
    if (status == ORV_StatusInvalidParameter) {
        std::fprintf(stderr, "velmarix info: %s is not a moxstream file (no header separator)\n", path);
        return 1;
    }
    // Two names for the same report: header for what the file says about itself, scan for what was
    // found by reading its records.
    const ORV_MoxstreamReport &header = report, &scan = report;
    const std::string recorded = report.recorded, writtenBy = report.writtenBy;
    char firmware[48];
    std::snprintf(firmware, sizeof firmware, "%u.%u.%u", header.firmwareMajor, header.firmwareMinor,
                  header.firmwarePatch);
    // Filled in both modes but printed only for JSON. A missing product number is an empty string
    // here and "(none)" in the listing.
    JsonLine out;
    out.text("file", path)
        .text("recorded", recorded)
        .text("written_by", writtenBy)
        .integer("format_version", header.version)
        .integer("device_type", static_cast<uint32_t>(header.deviceType))
        .text("order_number", header.hasPon ? header.pon : "")
        .integer("serial", header.serialNumber)
        .text("firmware", firmware);
    if (!json) {
        std::printf("file:             %s\n", path);
        if (!recorded.empty()) std::printf("recorded:         %s\n", recorded.c_str());
        if (!writtenBy.empty()) std::printf("written by:       %s\n", writtenBy.c_str());
        std::printf("format version:   %d\n", header.version);
        std::printf("device type:      0x%x\n", static_cast<uint32_t>(header.deviceType));
        std::printf("product number:   %s\n", header.hasPon ? header.pon : "(none)");
        std::printf("serial number:    %u\n", header.serialNumber);
        std::printf("firmware:         %s\n", firmware);
    }
    // The header could still be read, so its facts are reported. In JSON mode the object is
    // completed with an error key and printed here, so the reader still gets one whole line.
    if (status == ORV_StatusInvalidVersion) {
        if (json) out.text("error", "unknown file format version; records not read").print();
        else std::printf("frames:           unknown file format version; records not read\n");
        return 1;
    }
    if (status != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix info: reading the records of %s failed: %s\n", path, statusName(status).c_str());
        return 1;
    }
    const double seconds = static_cast<double>(scan.spanMicroseconds) / 1e6;
    // N records span N - 1 intervals: 301 records over 10 seconds give 300 / 10 = 30 frames per
    // second. With a single record or no time span the rate is 0, which also avoids a division by
    // zero.
    const double rate = scan.records > 1 && seconds > 0 ? static_cast<double>(scan.records - 1) / seconds : 0.0;
    // Playback is tried only when the scan found a record. If it fails, the list is empty and the
    // rest of the report still appears.
    const std::vector<ChannelInfo> channels = scan.records ? firstFrameChannels(path) : std::vector<ChannelInfo>{};
    std::vector<std::string> notes;
    // Each problem found below must set this as well as add a note, because the JSON field
    // "intact" is derived from the exit code and not from the notes.
    int exitCode = 0;
    // A count that was never written would also differ from the records present, so the else keeps
    // one cause from giving two notes. A recording without records skips this branch, and a header
    // count of 0 then matches and gives no note.
    if (header.frameCountNotPatched && scan.records > 0) {
        notes.push_back("the recording was not closed (frame count never written); 'velmarix repair' writes it");
        exitCode = 1;
    } else if (header.totalFrameCount != scan.records) {
        notes.push_back("the header's frame count differs from the records present");
        exitCode = 1;
    }
    char text[256];
    // Damage between records and bytes after the last one are tested separately, so one file can
    // get both notes. They share the text buffer, which works because push_back copies it into a
    // string first.
    if (scan.damagedRegions) {
        std::snprintf(text, sizeof text,
                      "%" PRIu64 " damaged bytes in %" PRIu64
                      " places between intact records; 'velmarix repair' removes them",
                      scan.damagedBytes, scan.damagedRegions);
        notes.push_back(text);
        exitCode = 1;
    }
    if (scan.trailingBytes) {
        std::snprintf(text, sizeof text, "%" PRIu64 " bytes after the last complete record (%s); 'velmarix repair' trims them",
                      scan.trailingBytes, scan.badFraming ? "damaged record" : "cut record");
        notes.push_back(text);
        exitCode = 1;
    }
    if (json) {
        std::string list = "[";
        for (const ChannelInfo &c : channels) {
            // A length above 1 means that an element already follows the bracket, so commas fall
            // only between elements: two channels give [{...},{...}].
            if (list.size() > 1) list += ',';
            JsonLine channel;
            channel.text("name", c.name).integer("width", c.width).integer("height", c.height).integer("format", c.format).text("unit", c.unit);
            list += channel.str();
        }
        list += "]";
        std::string noteList = "[";
        for (const std::string &note : notes) {
            if (noteList.size() > 1) noteList += ',';
            // Notes are plain text and need quoting and escaping here, while the channel objects
            // above are already JSON. Both arrays are later inserted by raw, which adds no
            // escaping.
            appendJsonString(noteList, note);
        }
        noteList += "]";
        // JsonLine::integer takes a signed 64-bit value, hence the casts from the report's
        // counters.
        out.integer("frames_in_header", static_cast<int64_t>(header.totalFrameCount))
            .integer("frames_present", static_cast<int64_t>(scan.records))
            .number("duration_s", seconds)
            .number("frame_rate", rate)
            .integer("size_bytes", static_cast<int64_t>(scan.fileSize))
            .integer("header_bytes", static_cast<int64_t>(header.headerBytes))
            .raw("channels", list)
            .boolean("intact", exitCode == 0)
            .raw("notes", noteList)
            .raw("lens", lensInfoJson(path))
            .print();
        // Returns before the listing, so standard output carries nothing but the one JSON line.
        return exitCode;
    }
    std::printf("frames in header: %" PRIu64 "\n", header.totalFrameCount);
    std::printf("frames present:   %" PRIu64 " complete records\n", scan.records);
    std::printf("duration:         %.3f s\n", seconds);
    // A rate of 0 means that it could not be worked out, so the listing drops the line; the JSON
    // object keeps the 0.
    if (rate > 0) std::printf("frame rate:       %.2f frames/s\n", rate);
    std::printf("size:             %" PRIu64 " bytes (header %" PRIu64 ")\n", scan.fileSize, header.headerBytes);
    // Only the first row carries the label; the others get blanks of the same width, so the
    // columns line up.
    for (size_t i = 0; i < channels.size(); ++i)
        std::printf("%s %-11s %5ux%-5u format 0x%02X%s%s\n", i ? "                 " : "channels:        ",
                    channels[i].name.c_str(), channels[i].width, channels[i].height, channels[i].format,
                    channels[i].unit.empty() ? "" : ", unit ", channels[i].unit.c_str());
    for (const std::string &line : lensInfoLines(path)) std::printf("%s\n", line.c_str());
    for (const std::string &note : notes) std::printf("note:             %s\n", note.c_str());
    return exitCode;
}

} // namespace

// A const object at namespace scope has internal linkage by default; extern makes it visible to
// other source files.
extern const Command infoCommand{"info", "describe a moxstream recording (header, frames, duration, rate, channels)", &setup,
                          &run};
} // namespace velmarix_cli
