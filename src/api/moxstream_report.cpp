// Inspection and repair of a moxstream file as a whole, for programs that
// check recordings (the `velmarix` program's info, repair and record).
#include <velmarix/recording.h>

#include "format/moxstream_file.h"
#include "support/guard.h"
#include "support/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Copies text into a fixed field, cut to fit and always terminated.
template <size_t N>
void copyText(char (&field)[N], std::string_view text) {
    // One place stays free for the terminator: "abcdef" copied into a char[4] gives "abc".
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

void fillHeader(const OrvMoxstreamHeader &header, ORV_MoxstreamReport &report) {
    report.version = header.version;
    report.deviceType = header.deviceType;
    report.serialNumber = header.serialNumber;
    report.firmwareMajor = header.firmwareMajor;
    report.firmwareMinor = header.firmwareMinor;
    report.firmwarePatch = header.firmwarePatch;
    report.totalFrameCount = header.totalFrameCount;
    // The records start where the header ends, so dataStart is also the header's size.
    report.headerBytes = header.dataStart;
    report.hasPon = header.hasPon;
    report.hasTotalFrameCount = header.hasTotalFrameCount;
    report.frameCountNotPatched = header.frameCountNotPatched;
    copyText(report.pon, header.pon);
    // Taken by position, whatever the line says. Without lines the field stays empty, because
    // inspect cleared the report.
    if (!header.lines.empty()) copyText(report.recorded, header.lines[0]);
    // The text after this prefix is kept: "Grabbed with X" gives "X". The loop does not stop at a
    // match, so the last matching line wins.
    constexpr std::string_view kWrittenBy = "Grabbed with ";
    for (const std::string &line : header.lines)
        if (std::string_view(line).substr(0, kWrittenBy.size()) == kWrittenBy)
            copyText(report.writtenBy, std::string_view(line).substr(kWrittenBy.size()));
}

void fillScan(const OrvMoxstreamScan &scan, ORV_MoxstreamReport &report) {
    report.records = scan.records;
    report.fileSize = scan.fileSize;
    report.trailingBytes = scan.trailingBytes;
    report.damagedRegions = scan.damagedRegions;
    report.damagedBytes = scan.damagedBytes;
    report.spanMicroseconds = scan.spanMicroseconds;
    report.badFraming = scan.badFraming;
    // Marks the counts above as measured; while it is 0, a zero in them means no finished scan.
    report.recordsRead = 1;
}

// Fills the report in stages, so after a failure it still holds what was learned before it.
ORV_Status inspect(const char *fileName, ORV_MoxstreamReport &report) {
    report = ORV_MoxstreamReport{};
    FILE *file = nullptr;
    if (ORV_Status status = ORVfLargeOpen(fileName, "rb", &file); status != ORV_StatusOk) {
        // errno is read at once, before another library call can change it.
        report.systemError = static_cast<uint8_t>(errno);
        return status;
    }
    OrvMoxstreamHeader header;
    ORV_Status status = orvReadMoxstreamHeader(file, header);
    if (status == ORV_StatusOk) {
        fillHeader(header, report);
        // Another version still has its header reported, but its records are not scanned.
        if (header.version != 1 && header.version != 2) status = ORV_StatusInvalidVersion;
    }
    if (status == ORV_StatusOk) {
        OrvMoxstreamScan scan;
        status = orvScanMoxstream(file, header, scan);
        if (status == ORV_StatusOk) fillScan(scan, report);
    }
    // Header and scan errors fall through to here instead of returning, so the file gets closed.
    ORVfLargeClose(file);
    return status;
}

// Decides whether a repair is needed. A header count of 100 with 98 records found is not intact,
// even without damage.
bool intact(const ORV_MoxstreamReport &report) {
    return report.version == 2 && report.recordsRead && report.hasTotalFrameCount && !report.frameCountNotPatched &&
           report.totalFrameCount == report.records && !report.damagedRegions && !report.trailingBytes;
}

} // namespace

ORV_Status ORVinspectMoxstreamFile(const char *fileName, ORV_MoxstreamReport *report) {
    if (!fileName || !report) return ORV_StatusInvalidParameter;
    return orv::guard([&] { return inspect(fileName, *report); });
}

// Inspects, repairs when needed, then inspects again. An intact file is not handed to the repair,
// and report may be null.
ORV_Status ORVrepairMoxstreamFile(const char *fileName, ORV_MoxstreamReport *report) {
    if (!fileName) return ORV_StatusInvalidParameter;
    return orv::guard([&] {
        ORV_MoxstreamReport before;
        ORV_Status status = inspect(fileName, before);
        // Version 1 passes inspection but is refused here.
        if (status == ORV_StatusOk && before.version != 2) status = ORV_StatusInvalidVersion;
        int systemError = 0;
        if (status == ORV_StatusOk && !intact(before)) status = orvRepairMoxstream(fileName, nullptr, &systemError);
        if (status != ORV_StatusOk) {
            // An error from the repair replaces the inspection's; 0 keeps the earlier value.
            if (systemError) before.systemError = static_cast<uint8_t>(systemError);
            if (report) *report = before;
            return status;
        }
        ORV_MoxstreamReport after;
        // The client gets the state after the repair, and the status of this second inspection.
        status = inspect(fileName, after);
        if (report) *report = after;
        return status;
    });
}
