// `velmarix info`: what a moxstream file holds: its header, the frames it
// really contains, duration and frame rate; says when a recording was never
// closed (its frame count still twelve zeros) or ends in a cut record, and
// then exits 1.
#include "command.h"

#include "moxstream_file.h"
#include "options.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace velmarix_cli {
namespace {

const char kUsage[] = "usage: velmarix info FILE.moxstream\n"
                       "Exit codes: 0 an intact recording, 1 a damaged or unreadable one (the notes say\n"
                       "what 'velmarix repair' would do), 2 usage error.\n";

int run(int argc, char **argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 2) return usageError("info", argc < 2 ? "no file given" : "give one file");
    FILE *file = std::fopen(argv[1], "rb");
    if (!file) {
        std::fprintf(stderr, "velmarix info: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    OrvMoxstreamHeader header;
    if (orvReadMoxstreamHeader(file, header) != ORV_StatusOk) {
        std::fclose(file);
        std::fprintf(stderr, "velmarix info: %s is not a moxstream file (no header separator)\n", argv[1]);
        return 1;
    }
    std::printf("file:             %s\n", argv[1]);
    if (!header.lines.empty()) std::printf("recorded:         %s\n", header.lines[0].c_str());
    for (const std::string &line : header.lines)
        if (line.rfind("Grabbed with ", 0) == 0) std::printf("written by:       %s\n", line.c_str() + 13);
    std::printf("format version:   %d\n", header.version);
    std::printf("device type:      0x%x\n", static_cast<uint32_t>(header.deviceType));
    std::printf("product number:   %s\n", header.hasPon ? header.pon.c_str() : "(none)");
    std::printf("serial number:    %u\n", header.serialNumber);
    std::printf("firmware:         %u.%u.%u\n", header.firmwareMajor, header.firmwareMinor, header.firmwarePatch);
    if (header.version != 1 && header.version != 2) {
        std::fclose(file);
        std::printf("frames:           unknown file format version; records not read\n");
        return 1;
    }
    OrvMoxstreamScan scan;
    const ORV_Status status = orvScanMoxstream(file, header, scan);
    std::fclose(file);
    if (status != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix info: reading the records of %s failed: %s\n", argv[1],
                     statusName(status).c_str());
        return 1;
    }
    std::printf("frames in header: %" PRIu64 "\n", header.totalFrameCount);
    std::printf("frames present:   %" PRIu64 " complete records\n", scan.records);
    const double seconds = static_cast<double>(scan.spanMicroseconds) / 1e6;
    std::printf("duration:         %.3f s\n", seconds);
    if (scan.records > 1 && seconds > 0)
        std::printf("frame rate:       %.2f frames/s\n", static_cast<double>(scan.records - 1) / seconds);
    std::printf("size:             %" PRIu64 " bytes (header %" PRIu64 ")\n", scan.fileSize, header.dataStart);
    int exitCode = 0;
    if (header.frameCountNotPatched && scan.records > 0) {
        std::printf("note:             the recording was not closed (frame count never written); "
                    "'velmarix repair' writes it\n");
        exitCode = 1;
    } else if (header.totalFrameCount != scan.records) {
        std::printf("note:             the header's frame count differs from the records present\n");
        exitCode = 1;
    }
    if (scan.damagedRegions) {
        std::printf("note:             %" PRIu64 " damaged bytes in %" PRIu64
                    " places between intact records; 'velmarix repair' removes them\n",
                    scan.damagedBytes, scan.damagedRegions);
        exitCode = 1;
    }
    if (scan.trailingBytes) {
        std::printf("note:             %" PRIu64 " bytes after the last complete record (%s); "
                    "'velmarix repair' trims them\n",
                    scan.trailingBytes, scan.badFraming ? "damaged record" : "cut record");
        exitCode = 1;
    }
    return exitCode;
}

Command reg{"info", "describe a moxstream recording (header, frames, duration, rate)", &run};

} // namespace
} // namespace velmarix_cli
