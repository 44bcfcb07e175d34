// `velmarix repair`: makes a recording that was cut off (killed process, full
// disk) or damaged whole again: keeps every intact record, drops damaged
// stretches and a cut last record, and writes the true frame count into the
// header.
#include "command.h"

#include <velmarix/recording.h>
#include "options.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace velmarix_cli {
namespace {

int run(int argc, char **argv) {
    if (argc != 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        if (argc != 2) return usageError("repair", argc < 2 ? "no file given" : "give one file");
        std::fputs("usage: velmarix repair FILE.moxstream\n"
                   "Keeps every intact record, drops damaged records and a cut last record, and writes\n"
                   "the count of intact records into the header.\n",
                   stdout);
        return 0;
    }
    if (FILE *file = std::fopen(argv[1], "rb")) {
        std::fclose(file);
    } else {
        std::fprintf(stderr, "velmarix repair: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    // What is removed is told from the file as it was; an intact recording is
    // left untouched.
    ORV_MoxstreamReport scan, repaired{};
    ORV_Status status = ORVinspectMoxstreamFile(argv[1], &scan);
    if (status == ORV_StatusOk || status == ORV_StatusInvalidVersion) {
        if (status == ORV_StatusOk && scan.version == 2 && scan.hasTotalFrameCount && !scan.frameCountNotPatched &&
            scan.totalFrameCount == scan.records && !scan.damagedRegions && !scan.trailingBytes) {
            std::printf("%s: intact, %" PRIu64 " complete frames; nothing to repair\n", argv[1], scan.records);
            return 0;
        }
        status = ORVrepairMoxstreamFile(argv[1], &repaired);
    }
    if (status == ORV_StatusInvalidVersion) {
        std::fprintf(stderr, "velmarix repair: %s: only format version 2 files can be repaired\n", argv[1]);
        return 1;
    }
    if (status == ORV_StatusIllegalOperation) {
        std::fprintf(stderr, "velmarix repair: %s is read-only; nothing was changed\n", argv[1]);
        return 1;
    }
    if (status != ORV_StatusOk) {
        if (repaired.systemError)
            std::fprintf(stderr, "velmarix repair: %s could not be repaired: %s (%s)\n", argv[1],
                         std::strerror(repaired.systemError), statusName(status).c_str());
        else
            std::fprintf(stderr, "velmarix repair: %s could not be repaired: %s\n", argv[1], statusName(status).c_str());
        return 1;
    }
    scan.records = repaired.records;
    std::printf("%s: %" PRIu64 " complete frames; frame count written", argv[1], scan.records);
    if (scan.damagedRegions)
        std::printf("; %" PRIu64 " damaged bytes in %" PRIu64 " places removed", scan.damagedBytes,
                    scan.damagedRegions);
    if (scan.trailingBytes) std::printf("; %" PRIu64 " trailing bytes removed", scan.trailingBytes);
    std::printf("\n");
    return 0;
}

Command reg{"repair", "write the frame count of a cut recording and trim its last partial record", &run};

} // namespace
} // namespace velmarix_cli
