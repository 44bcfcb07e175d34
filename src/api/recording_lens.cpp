// A recording carries the lens data of its camera, so that points and
// coloured point clouds can be made from the file alone. The records are
// stored as the camera keeps them in flash; playback answers flash reads of
// these two targets from them.
#include "api/recording_lens.h"

#include "format/moxstream_file.h"
#include "lens/lens_records.h"
#include "lens/undistort_inst.h"
#include "support/guard.h"
#include "support/platform.h"

#include <velmarix/recording.h>

#include <vector>

namespace {

// Returns the record's bytes, or an empty vector when the read fails, so callers can treat empty
// as "no such record".
std::vector<uint8_t> readRecord(ORV_WrapperInst *handle, ORV_FlashTarget target) {
    std::vector<uint8_t> buffer(orv::kLensFlashBufferSize);
    ORV_FlashUpdateConfig config{};
    config.target = target;
    config.data = buffer.data();
    config.dataLen = static_cast<uint32_t>(buffer.size());
    // dataLen goes in as the buffer's capacity and is read back as the record's length. A length
    // above the capacity is refused, since the resize below would then pad the record with zero
    // bytes that were never read.
    if (handle->ops.flashRead(handle, &config) != ORV_StatusOk || config.dataLen > buffer.size()) return {};
    buffer.resize(config.dataLen);
    return buffer;
}

} // namespace

std::string orvRecordingLensLines(ORV_WrapperInst *handle) {
    if (!handle || !handle->ops.flashRead) return {};
    std::vector<uint8_t> model = readRecord(handle, ORV_FlashTargetGeomModel);
    orv::GeomModel parsed;
    // Parsing here is only a check: the raw bytes are what gets passed on. A record that does not
    // parse is dropped by itself, so the other one can still be recorded.
    if (!model.empty() && orvParseGeomModel(model, &parsed) != ORV_StatusOk) model.clear();
    std::vector<uint8_t> color = readRecord(handle, ORV_FlashTargetIntrinsicColor);
    ORV_IntrinsicData colorParsed{};
    if (!color.empty() && orvParseMetrilus(color, &colorParsed, nullptr) != ORV_StatusOk) color.clear();
    if (model.empty() && color.empty()) return {};
    // -1 stands for a handle without an undistortion instance, otherwise 0 or 1 for its current
    // setting.
    const int undistorted = handle->undistortInst ? handle->undistortInst->enabled.load() != 0 : -1;
    return orvComposeLensLines(model, color, undistorted);
}

namespace {

// Expects a zeroed lens: a missing or unparsable record just leaves its has-flag at 0, and the
// result is still Ok.
ORV_Status readLens(const char *fileName, ORV_MoxstreamLens &lens) {
    FILE *file = nullptr;
    if (ORV_Status status = ORVfLargeOpen(fileName, "rb", &file); status != ORV_StatusOk) return status;
    OrvMoxstreamHeader header;
    const ORV_Status status = orvReadMoxstreamHeader(file, header);
    // Closed before the status is checked, so a failed header read does not leak the file.
    ORVfLargeClose(file);
    if (status != ORV_StatusOk) return status;
    orv::GeomModel model;
    if (!header.lensModel.empty() && orvParseGeomModel(header.lensModel, &model) == ORV_StatusOk) {
        lens.hasLensModel = 1;
        for (int i = 0; i < 2; ++i) {
            lens.hasIntrinsic[i] = model.hasIntrinsic[i];
            lens.hasExtrinsic[i] = model.hasExtrinsic[i];
            if (model.hasIntrinsic[i]) lens.intrinsic[i] = model.intrinsic[i];
            if (model.hasExtrinsic[i]) lens.extrinsic[i] = model.extrinsic[i];
        }
    }
    if (!header.colorLens.empty() && orvParseMetrilus(header.colorLens, &lens.colorLens, nullptr) == ORV_StatusOk)
        lens.hasColorLens = 1;
    // 2 means the header does not say; 0 and 1 are the recorded setting.
    lens.colorUndistorted = header.hasColorUndistorted ? (header.colorUndistorted ? 1 : 0) : 2;
    return ORV_StatusOk;
}

} // namespace

// The output is reset before the file is opened, so a failed open leaves it all zero rather than
// holding old values.
ORV_Status ORVreadMoxstreamLens(const char *fileName, ORV_MoxstreamLens *lens) {
    if (!fileName || !lens) return ORV_StatusInvalidParameter;
    *lens = ORV_MoxstreamLens{};
    return orv::guard([&] { return readLens(fileName, *lens); });
}
static_assert(sizeof(ORV_MoxstreamLens) == 272);
