// Flash transfer front-ends: argument checks, call logs, the hand-over to the
// interface's flash operations, and the updates from a file.
#include "core/flash_progress.h"

#include "api/interface_table.h"
#include "core/call_log.h"
#include "core/events.h"
#include "support/guard.h"
#include "core/log_text.h"
#include "support/platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace orv;

// Moves flash data between the device and a caller's buffer or a file, through the operation slots
// of the handle. ORVflashUpdate and ORVflashRead share flashCall, which passes the caller's own
// config on; the four file updates share fileUpdate, which loads the whole file and builds a
// config for the chosen target. Both paths log the call before they test the slot, and keep a
// progress scope open while the operation runs.
static_assert(sizeof(ORV_FlashUpdateConfig) == 32);
static_assert(offsetof(ORV_FlashUpdateConfig, flashId) == 4);
static_assert(offsetof(ORV_FlashUpdateConfig, address) == 8);
static_assert(offsetof(ORV_FlashUpdateConfig, data) == 16);
static_assert(offsetof(ORV_FlashUpdateConfig, dataLen) == 24);

namespace {

using orv::kChangeThreshold;
using orv::kQueryThreshold;
using orv::logIfDue;

ORV_Status flashCall(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config, ORV_ProgressReport progressReport,
                     bool update) {
    if (!handle || !config) return ORV_StatusInvalidParameter;
    const char *name = update ? "ORVflashUpdate" : "ORVflashRead";
    // Updates and reads are logged under different thresholds. A false result ends the call as out
    // of memory before the flash operation runs.
    if (!logIfDue(handle, update ? kChangeThreshold : kQueryThreshold, [&](orv::LogText &log) {
            log.append("%s call:  target %d  flashId %d", name, static_cast<int>(config->target),
                       static_cast<int>(config->flashId));
            if (config->address) log.append("  address 0x%x", config->address);
            log.append("  data 0x%p  dataLen %d", static_cast<void *>(config->data),
                       static_cast<int>(config->dataLen));
        }))
        return ORV_StatusOutOfMemory;
    auto slot = update ? handle->ops.flashUpdate : handle->ops.flashRead;
    if (!slot) return orv::answerEmptySlot(handle);
    // Must be a named object: a temporary would be destroyed before the slot runs, and the scope
    // would not cover the transfer.
    orv::FlashProgressScope scope(progressReport);
    return slot(handle, config);
}

// Frees the file's bytes and closes it on every way out.
struct FileBytes {
    File file = nullptr;
    uint8_t *bytes = nullptr;
    FileBytes() = default;
    // A copy would close the same file and free the same buffer a second time.
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;
    ~FileBytes() {
        closeFile();
        std::free(bytes);
    }
    void closeFile() {
        if (file) (void)ORVfclose(file);
        // Clearing the handle lets fileUpdate close early and the destructor run later without a
        // second close.
        file = nullptr;
    }
};

ORV_Status fileUpdate(ORV_WrapperInst *handle, const char *filename, ORV_ProgressReport progressReport,
                      const char *name, ORV_FlashTarget target) {
    if (!handle) return ORV_StatusInvalidParameter;
    if (!logIfDue(handle, kChangeThreshold, [&](orv::LogText &log) {
            log.append("%s call:", name);
            if (filename) log.append("  filename %s", filename);
            log.append("  progressReport 0x%p", reinterpret_cast<void *>(progressReport));
        }))
        return ORV_StatusOutOfMemory;

    ORV_InfoEventInst *sink = orvSink(handle);
    FileBytes f;
    ORV_Status status = ORVfopen(filename, "rb", &f.file);
    if (status != ORV_StatusOk) {
        // Whatever a failed open left here must not be closed by the destructor.
        f.file = nullptr;
        orv::event(sink, orv::level::kFrameAssembly, status, "ORVfirmwareUpdate: Could not open file", status);
        return status;
    }
    uint64_t size = 0;
    // Seeking to the end yields the size, and the second seek puts the position back so that the
    // read starts at byte 0.
    status = ORVfseek(f.file, 0, ORV_SeekOriginEnd, &size);
    if (status == ORV_StatusOk) status = ORVfseek(f.file, 0, ORV_SeekOriginBegin, nullptr);
    if (status != ORV_StatusOk) {
        orv::event(sink, orv::level::kFrameAssembly, status, "ORVfirmwareUpdate: fseek failed", status);
        return status;
    }
    // A flash image is far below 4 GiB; anything larger cannot be held.
    if (size > UINT32_MAX) return ORV_StatusOutOfMemory;
    // An empty file still asks for one byte, because malloc(0) may return null and would look like
    // a failed allocation.
    f.bytes = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (!f.bytes) return ORV_StatusOutOfMemory;
    uint32_t read = 0;
    status = ORVfread(f.file, f.bytes, static_cast<uint32_t>(size), &read);
    // A short read counts as a failure: with size 1000 and 600 bytes read, the transfer would
    // otherwise include 400 bytes that never came from the file.
    if (status == ORV_StatusOk && read != size) status = ORV_StatusOutOfMemory;
    if (status != ORV_StatusOk) {
        orv::event(sink, orv::level::kFrameAssembly, status, "ORVfirmwareUpdate: Error reading firmware file", status);
        return status;
    }
    f.closeFile();

    // The slot is tested after loading, so an unreadable file is reported even when the interface
    // has no flash update.
    if (!handle->ops.flashUpdate) return orv::answerEmptySlot(handle);
    ORV_FlashUpdateConfig config{};
    config.target = target;
    config.flashId = ORV_FlashIdFirst;
    config.address = 0;
    // f still owns the bytes and frees them on return, so the operation may use this pointer only
    // during the call.
    config.data = f.bytes;
    config.dataLen = static_cast<uint32_t>(size);
    orv::FlashProgressScope scope(progressReport);
    return handle->ops.flashUpdate(handle, &config);
}

} // namespace

// The last argument selects update over read, and with it the log name, the threshold and the
// slot.
ORV_Status ORVflashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config, ORV_ProgressReport progressReport) {
    return orv::guard([&]() -> ORV_Status { return flashCall(handle, config, progressReport, true); });
}

ORV_Status ORVflashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config, ORV_ProgressReport progressReport) {
    return orv::guard([&]() -> ORV_Status { return flashCall(handle, config, progressReport, false); });
}

// The four file updates differ only in the name for the call log and in the target, so another
// target needs just another wrapper like these.
ORV_Status ORVfirmwareUpdate(ORV_WrapperInst *handle, const char *filename, ORV_ProgressReport progressReport) {
    return orv::guard([&]() -> ORV_Status {
        return fileUpdate(handle, filename, progressReport, "ORVfirmwareUpdate", ORV_FlashTargetFirmware);
    });
}

ORV_Status ORVfpnUpdate(ORV_WrapperInst *handle, const char *filename, ORV_ProgressReport progressReport) {
    return orv::guard(
        [&]() -> ORV_Status { return fileUpdate(handle, filename, progressReport, "ORVfpnUpdate", ORV_FlashTargetFpn); });
}

ORV_Status ORVfppnUpdate(ORV_WrapperInst *handle, const char *filename, ORV_ProgressReport progressReport) {
    return orv::guard([&]() -> ORV_Status {
        return fileUpdate(handle, filename, progressReport, "ORVfppnUpdate", ORV_FlashTargetFppn);
    });
}

ORV_Status ORVwigglingUpdate(ORV_WrapperInst *handle, const char *filename, ORV_ProgressReport progressReport) {
    return orv::guard([&]() -> ORV_Status {
        return fileUpdate(handle, filename, progressReport, "ORVwigglingUpdate", ORV_FlashTargetWiggling);
    });
}
