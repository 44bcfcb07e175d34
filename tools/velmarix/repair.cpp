// `velmarix repair`: makes a recording that was cut off (killed process, full
// disk) or damaged whole again: keeps every intact record, drops damaged
// stretches and a cut last record, and writes the true frame count into the
// header.
#include "camera_source.h"
#include "command.h"
#include "json_writer.h"

#include <velmarix/recording.h>
#include "options.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace velmarix_cli {
namespace {

// Repairs a damaged or cut recording in place and reports what was done. setup stores the path and
// output style in gArgs; run checks that the file opens, inspects it, and either reports it intact
// or has the library repair it. The inspection comes before the repair because the report
// describes damage that is gone afterwards. report prints the outcome as one JSON object or one
// line of text.
struct {
    std::string path;
    bool json = false;
} gArgs;

void setup(CLI::App &app) {
    app.description("Makes a recording that was cut off (killed process, full disk) or damaged whole again:\n"
                    "keeps every intact record, drops damaged records and a cut last record, and writes the\n"
                    "count of intact records into the header.");
    app.add_option("FILE", gArgs.path, "the recording (.moxstream)")->required();
    addJsonOption(app, gArgs.json, "the result as one JSON object");
    app.footer("Exit codes: 0 intact or repaired, 1 failure, 2 usage error.");
}

// The result line, as text or JSON.
void report(const char *path, const char *outcome, const ORV_MoxstreamReport &scan) {
    if (gArgs.json) {
        JsonLine()
            .text("type", "repair")
            .text("file", path)
            .text("outcome", outcome)
            .integer("frames", static_cast<int64_t>(scan.records))
            .integer("damaged_bytes", static_cast<int64_t>(scan.damagedBytes))
            .integer("damaged_places", static_cast<int64_t>(scan.damagedRegions))
            .integer("trailing_bytes", static_cast<int64_t>(scan.trailingBytes))
            .print();
        return;
    }
    // The outcome text also selects the wording, so run must pass exactly "intact" for a file it
    // left alone; any other outcome is worded as a repair.
    if (!std::strcmp(outcome, "intact")) {
        std::printf("%s: intact, %" PRIu64 " complete frames; nothing to repair\n", path, scan.records);
        return;
    }
    std::printf("%s: %" PRIu64 " complete frames; frame count written", path, scan.records);
    if (scan.damagedRegions)
        std::printf("; %" PRIu64 " damaged bytes in %" PRIu64 " places removed", scan.damagedBytes,
                    scan.damagedRegions);
    if (scan.trailingBytes) std::printf("; %" PRIu64 " trailing bytes removed", scan.trailingBytes);
    std::printf("\n");
}

int run() {
    const char *path = gArgs.path.c_str();
    // Opened for reading and closed at once, to give the system's own reason, such as a missing
    // file, before the library is involved.
    if (FILE *file = std::fopen(path, "rb")) {
        std::fclose(file);
    } else {
        std::fprintf(stderr, "velmarix repair: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    // What is removed is told from the file as it was; an intact recording is
    // left untouched.
    ORV_MoxstreamReport scan, repaired{};
    ORV_Status status = ORVinspectMoxstreamFile(path, &scan);
    if (status == ORV_StatusOk || status == ORV_StatusInvalidVersion) {
        // Each condition must hold for the file to be left untouched. A header that says 100
        // frames over 98 intact records, for instance, goes on to the repair, as does a single
        // trailing byte.
        if (status == ORV_StatusOk && scan.version == 2 && scan.hasTotalFrameCount && !scan.frameCountNotPatched &&
            scan.totalFrameCount == scan.records && !scan.damagedRegions && !scan.trailingBytes) {
            report(path, "intact", scan);
            return 0;
        }
        status = ORVrepairMoxstreamFile(path, &repaired);
    }
    // A version error from the inspection was overwritten by the repair's status, so here it is
    // the repair that turned the file down.
    if (status == ORV_StatusInvalidVersion) {
        std::fprintf(stderr, "velmarix repair: %s: only format version 2 files can be repaired\n", path);
        return 1;
    }
    if (status == ORV_StatusIllegalOperation) {
        std::fprintf(stderr, "velmarix repair: %s is read-only; nothing was changed\n", path);
        return 1;
    }
    if (status != ORV_StatusOk) {
        // repaired starts zeroed, so when the inspection itself failed and no repair ran,
        // systemError is 0 and the status name alone is printed.
        if (repaired.systemError)
            std::fprintf(stderr, "velmarix repair: %s could not be repaired: %s (%s)\n", path,
                         std::strerror(repaired.systemError), statusName(status).c_str());
        else
            std::fprintf(stderr, "velmarix repair: %s could not be repaired: %s\n", path, statusName(status).c_str());
        return 1;
    }
    // The frame count comes from the repair, while the damaged and trailing byte counts remain
    // those of the earlier scan, so the report tells what was removed.
    scan.records = repaired.records;
    report(path, "repaired", scan);
    return 0;
}

} // namespace

// Needs extern for the same reason as the other commands: without it the const object would be
// private to this source file.
extern const Command repairCommand{"repair", "write the frame count of a cut recording and trim its last partial record",
                            &setup, &run};
} // namespace velmarix_cli
