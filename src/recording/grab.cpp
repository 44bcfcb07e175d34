// The recorder. The frame thread only serializes into a ring in memory; a
// grabbing thread of its own moves the ring to the file in contiguous pieces,
// so the frame thread never waits for the disk. When the ring is full, frames
// are dropped with a warning instead of blocking.
#include "recording/recording.h"

#include <velmarix/serialize.h>

#include "core/events.h"
#include "core/thread.h"
#include "support/guard.h"
#include "format/moxstream_file.h"
#include "support/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kFileFormatVersion = 2;
// The grabbing thread looks at the ring at least this often, and sooner when
// this much has piled up.
constexpr auto kPollPeriod = std::chrono::milliseconds(22);
constexpr size_t kEarlyWriteBytes = 4u << 20;
// Largest piece written at once, so that ring space comes free in steps.
constexpr size_t kMaxPiece = 32u << 20;
constexpr auto kReopenDelay = std::chrono::milliseconds(222);
// Longest OGRBinit waits for the grabbing thread to be ready.
constexpr auto kReadyWait = std::chrono::seconds(2);
// The ring's pages are made resident ahead of the producer in steps of this
// size, so that the frame thread does not take a page fault for every 4 KiB
// it copies (first-touch faults cost more than the copy itself).
constexpr size_t kPopulateStep = 32u << 20;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

} // namespace

struct ORV_GrabInst {
    std::atomic<bool> running{false}; // set by the grabbing thread when ready, cleared by OGRBclose
    std::atomic<bool> starting{true}; // until the grabbing thread is ready or has given up
    bool stop = false;                // set by OGRBclose (mutex): drain and end
    std::string filename;
    std::thread thread;
    ORV_InfoEventInst *sink = nullptr;
    size_t ringSize = orvGrabRingSize;

    std::mutex mutex;             // ring, writeIndex, pending, frameCount
    std::condition_variable wake; // the grabbing thread waits here
    uint8_t *ring = nullptr;
    size_t writeIndex = 0;
    size_t pending = 0;
    uint64_t frameCount = 0;

    // Grabbing thread only.
    bool writeFailed = false; // the file lost data; the rest is dropped and the file repaired at close
    int lastErrno = 0;

    int inflight = 0; // OGRBgrab calls running on this instance (registry mutex)
};

namespace {

// Recordings that may receive frames. The frame thread reads its grab slot
// and calls OGRBgrab without a lock, so the pointer it holds may already be
// closing; OGRBgrab enters only through this registry, and OGRBclose removes
// the instance and waits for the calls inside before it frees anything.
struct Registry {
    std::mutex mutex;
    std::condition_variable idle;
    std::unordered_set<ORV_GrabInst *> live;
};
Registry &registry() {
    static Registry r;
    return r;
}

class Lease {
  public:
    explicit Lease(ORV_GrabInst *inst) {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        if (r.live.count(inst)) {
            inst_ = inst;
            ++inst->inflight;
        }
    }
    ~Lease() {
        if (!inst_) return;
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        if (--inst_->inflight == 0) r.idle.notify_all();
    }
    explicit operator bool() const { return inst_ != nullptr; }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

  private:
    ORV_GrabInst *inst_ = nullptr;
};

void retire(ORV_GrabInst *inst) {
    Registry &r = registry();
    std::unique_lock lock(r.mutex);
    r.live.erase(inst);
    r.idle.wait(lock, [&] { return inst->inflight == 0; });
}

// The lines of the innermost RecordingHeaderLinesScope on this thread.
thread_local std::string tlsExtraHeaderLines;

std::string composeHeader(const char *libNameVer, const ORV_DeviceInfo *info, const char *filename) {
    char date[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    const ORV_DeviceInfo zero{};
    if (!info) info = &zero;
    char number[96];
    std::string h;
    h.reserve(512 + std::strlen(filename));
    h += date;
    h += '\n';
    std::snprintf(number, sizeof number, "%s%d\n", orvGrabVersionKey, kFileFormatVersion);
    h += number;
    h += "Grabbed with ";
    h += libNameVer ? libNameVer : "";
    h += "\nOriginal filename: ";
    h += filename;
    h += '\n';
    h += orvGrabPonKey;
    h += info->productOrderNumber ? info->productOrderNumber : "";
    h += '\n';
    std::snprintf(number, sizeof number, "%s%u\n", orvGrabSerialNumberKey, info->serialNumber);
    h += number;
    std::snprintf(number, sizeof number, "%s%x\n", orvGrabDeviceTypeKey, static_cast<uint32_t>(info->deviceType));
    h += number;
    std::snprintf(number, sizeof number, "%s%u.%u.%u\n", orvGrabFirmwareVersionKey, info->firmwareVersionMajor,
                  info->firmwareVersionMinor, info->firmwareVersionPatch);
    h += number;
    h += orvGrabTotalFrameCountKey;
    h += "000000000000\n";
    // After the count line, so that the count is patched where the standard
    // header has it; readers skip lines they do not know.
    h += tlsExtraHeaderLines;
    h += orvGrabSeparator;
    h += '\n';
    return h;
}

// Appends one piece to the file, which stays closed between pieces. While the
// recording runs an unopenable file is retried; afterwards the piece is lost.
// A lost or short piece ends writing: the rest would not line up with the
// records, and OGRBclose trims the file to its last complete record.
void writePiece(ORV_GrabInst *inst, const uint8_t *data, size_t length) {
    if (inst->writeFailed) return;
    for (;;) {
        FILE *file = nullptr;
        const ORV_Status opened = ORVfLargeOpen(inst->filename.c_str(), "ab", &file);
        if (opened == ORV_StatusOk) {
            ORV_Status status = ORVfLargeWrite(file, data, static_cast<uint32_t>(length), nullptr);
            const int error = errno;
            if (ORVfLargeClose(file) != ORV_StatusOk && status == ORV_StatusOk) status = ORV_StatusRuntimeError;
            if (status != ORV_StatusOk) {
                inst->writeFailed = true;
                inst->lastErrno = error;
                // The status stays the one the interface gives (OutOfMemory for
                // a full disk); the text says what happened.
                orv::eventf(inst->sink, orv::level::kFailure, status, error,
                            "Grabbing: RunFunction failed to write moxstream file %s: %s", inst->filename.c_str(),
                            error ? std::strerror(error) : "the write was cut short");
            }
            return;
        }
        orv::event(inst->sink, orv::level::kFailure, opened, "Grabbing: RunFunction failed to open moxstream file for writing",
                           0);
        std::unique_lock lock(inst->mutex);
        if (inst->stop) {
            inst->writeFailed = true;
            return;
        }
        inst->wake.wait_for(lock, kReopenDelay, [&] { return inst->stop; });
    }
}

// Makes [from, to) of the ring resident without changing its contents (safe
// while the producer writes there). Older kernels refuse; the pages then come
// on first touch as usual.
bool populate(uint8_t *ring, size_t from, size_t to) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(ring) + from + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(ring) + to) & ~(page - 1);
    if (end <= start) return true;
    return madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE) == 0;
}

void grabbingThread(ORV_GrabInst *inst) {
    uint8_t *ring = static_cast<uint8_t *>(std::malloc(inst->ringSize));
    if (!ring) {
        orv::event(inst->sink, orv::level::kFailure, ORV_StatusOutOfMemory, "Grabbing: RunFunction failed to allocate", 0);
        {
            std::lock_guard lock(inst->mutex);
            inst->starting.store(false);
        }
        inst->wake.notify_all();
        return;
    }
    size_t populated = 0;
    size_t highWater = 0;
    {
        static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t start = (reinterpret_cast<uintptr_t>(ring) + page - 1) & ~(page - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(ring) + inst->ringSize) & ~(page - 1);
        if (end > start) (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
        const size_t first = std::min(inst->ringSize, kPopulateStep);
        populated = populate(ring, 0, first) ? first : inst->ringSize;
    }
    std::unique_lock lock(inst->mutex);
    inst->ring = ring;
    inst->pending = 0;
    inst->writeIndex = 0;
    // A stop that came first leaves the recording without frames.
    inst->running.store(!inst->stop);
    inst->starting.store(false);
    inst->wake.notify_all(); // OGRBinit waits for this
    for (;;) {
        // Only ahead of what the producer has reached: a short recording
        // leaves most of the ring untouched.
        highWater = std::max(highWater, inst->writeIndex);
        if (populated < std::min(inst->ringSize, highWater + 2 * kPopulateStep) && !inst->stop) {
            lock.unlock();
            const size_t next = std::min(inst->ringSize, populated + kPopulateStep);
            populated = populate(ring, populated, next) ? next : inst->ringSize;
            lock.lock();
        }
        if (inst->pending > 0) {
            // The piece stays out of the producer's reach until pending drops,
            // so it is written straight from the ring without holding the lock.
            const size_t readIndex = (inst->writeIndex + inst->ringSize - inst->pending) % inst->ringSize;
            const size_t piece = std::min({inst->pending, inst->ringSize - readIndex, kMaxPiece});
            lock.unlock();
            writePiece(inst, ring + readIndex, piece);
            lock.lock();
            inst->pending -= piece;
            continue;
        }
        if (inst->stop) break;
        inst->wake.wait_for(lock, kPollPeriod, [&] { return inst->stop || inst->pending >= kEarlyWriteBytes; });
    }
    inst->ring = nullptr;
    lock.unlock();
    std::free(ring);
}

// Scratch for records that wrap around the end of the ring.
thread_local std::vector<uint8_t> wrapScratch;

} // namespace

ORV_Status orv::recorderInitWithRingSize(ORV_GrabbingConfig *config, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                                         ORV_GrabInst **grabInst, ORV_InfoEventInst *infoEventInst,
                                         size_t ringSize) {
    return orv::guard([&]() -> ORV_Status {
        if (!grabInst || !config) {
            orv::event(infoEventInst, orv::level::kDetail, ORV_StatusInvalidParameter,
                               "ORGBinit: Parameter instPtr or config missing", 0);
            return ORV_StatusInvalidParameter;
        }
        if (ORV_GrabInst *current = *grabInst; current && (current->running.load() || current->starting.load())) {
            orv::event(infoEventInst, orv::level::kFailure, ORV_StatusIllegalOperation,
                               "ORVstartGrabbing: Grabbing is already in progress", 0);
            return ORV_StatusIllegalOperation;
        }
        if (!config->filename) {
            orv::event(infoEventInst, orv::level::kDetail, ORV_StatusInvalidParameter, "ORGBinit: Parameter filename missing",
                               0);
            return ORV_StatusInvalidParameter;
        }
        if (ringSize < 16) return ORV_StatusInvalidParameter;
        // The fan-out reaches the recorder through this hook from now on.
        orv::setRecorderHook(OGRBgrab);

        const std::string header =
            composeHeader(reinterpret_cast<const char *>(libNameVer), deviceInfo, config->filename);
        FILE *file = nullptr;
        if (ORVfLargeOpen(config->filename, "w", &file) != ORV_StatusOk) {
            const int error = errno;
            orv::eventf(infoEventInst, orv::level::kFailure, ORV_StatusInvalidParameter, error,
                        "ORVstartGrabbing: Not able to open file %s: %s", config->filename, std::strerror(error));
            return ORV_StatusInvalidParameter;
        }
        ORV_Status written = ORVfLargeWrite(file, header.data(), static_cast<uint32_t>(header.size()), nullptr);
        if (ORVfLargeClose(file) != ORV_StatusOk && written == ORV_StatusOk) written = ORV_StatusRuntimeError;
        if (written != ORV_StatusOk) {
            orv::event(infoEventInst, orv::level::kFailure, written, "ORVstartGrabbing: Not able to write the file header", 0);
            return written;
        }

        auto *inst = new (std::nothrow) ORV_GrabInst;
        if (!inst) return ORV_StatusOutOfMemory;
        inst->filename = config->filename;
        inst->sink = infoEventInst;
        inst->ringSize = ringSize;
        {
            Registry &r = registry();
            std::lock_guard lock(r.mutex);
            r.live.insert(inst);
        }
        try {
            inst->thread = orv::startThread(infoEventInst, "grabbingThread", grabbingThread, inst);
        } catch (const std::system_error &e) {
            retire(inst);
            delete inst;
            orv::eventf(infoEventInst, orv::level::kFailure, ORV_StatusRuntimeError, e.code().value(),
                      "ORVstartGrabbing: Could not start grabbingThread");
            return ORV_StatusRuntimeError;
        }
        {
            // Frames are recorded from the moment the grabbing thread is ready;
            // waiting for it here loses none of the first ones.
            std::unique_lock lock(inst->mutex);
            inst->wake.wait_for(lock, kReadyWait, [&] { return !inst->starting.load(); });
        }
        orv::event(infoEventInst, orv::level::kSetting, ORV_StatusInformation, "Grabbing: Grabbing started", 0);
        *grabInst = inst;
        return ORV_StatusOk;
    });
}

ORV_Status OGRBinit(ORV_GrabbingConfig *config, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                    ORV_GrabInst **grabInst, ORV_InfoEventInst *infoEventInst) {
    return orv::recorderInitWithRingSize(config, libNameVer, deviceInfo, grabInst, infoEventInst, orvGrabRingSize);
}

ORV_Status OGRBgrab(ORV_GrabInst *grabInst, ORV_Frame *frame) {
    return orv::guard([&]() -> ORV_Status {
        if (!grabInst || !frame) return ORV_StatusInvalidParameter;
        Lease lease(grabInst);
        if (!lease || !grabInst->running.load()) return ORV_StatusOk;
        ORV_InfoEventInst *sink = grabInst->sink;

        uint32_t n = 0;
        if (ORV_Status status = ORVgetSerializedLength(frame, &n); status != ORV_StatusOk) {
            orv::event(sink, orv::level::kStreamData, status, "grabbing: Error in ORVgetSerializedLength()", status);
            return status;
        }
        const uint64_t recordLen = uint64_t{n} + 8;
        ORV_Status status = ORV_StatusOk;
        uint32_t written = n;
        bool full = false;
        {
            std::lock_guard lock(grabInst->mutex);
            const size_t size = grabInst->ringSize;
            if (recordLen + grabInst->pending > size) {
                full = true;
            } else {
                uint8_t *ring = grabInst->ring;
                const size_t at = grabInst->writeIndex;
                if (at + recordLen <= size) {
                    // The common case: serialize straight into the ring.
                    std::memcpy(ring + at, &n, 4);
                    status = ORVserializeFrame(frame, ring + at + 4, &written);
                    std::memcpy(ring + at + 4 + n, &n, 4);
                } else {
                    // The record wraps: build it aside, then copy it in two parts.
                    wrapScratch.resize(recordLen);
                    std::memcpy(wrapScratch.data(), &n, 4);
                    status = ORVserializeFrame(frame, wrapScratch.data() + 4, &written);
                    std::memcpy(wrapScratch.data() + 4 + n, &n, 4);
                    const size_t first = size - at;
                    std::memcpy(ring + at, wrapScratch.data(), first);
                    std::memcpy(ring, wrapScratch.data() + first, recordLen - first);
                }
                if (status == ORV_StatusOk && written == n) {
                    grabInst->pending += recordLen;
                    grabInst->writeIndex = (at + recordLen) % size;
                    ++grabInst->frameCount;
                    if (grabInst->pending >= kEarlyWriteBytes) grabInst->wake.notify_one();
                }
            }
        }
        if (full) {
            orv::event(sink, orv::level::kFrameAssembly, ORV_StatusWarning, "Grabbing: buffer full, dropping a frame", 0);
            return ORV_StatusOk;
        }
        if (status != ORV_StatusOk) {
            orv::event(sink, orv::level::kStreamData, status, "Grabbing: Error in ORVserializeFrame()", status);
            return status;
        }
        if (written != n) {
            orv::event(sink, orv::level::kStreamData, ORV_StatusRuntimeError,
                               "Grabbing: Error, ORVserializeFrame() differs from ORVgetSerializedLength", 0);
            return ORV_StatusRuntimeError;
        }
        return ORV_StatusOk;
    });
}

ORV_Status OGRBclose(ORV_GrabInst **grabInst) {
    return orv::guard([&]() -> ORV_Status {
        if (!grabInst) return ORV_StatusInvalidParameter;
        ORV_GrabInst *inst = *grabInst;
        if (!inst) return ORV_StatusOk;
        ORV_InfoEventInst *sink = inst->sink;

        // No new frame enters; frames already inside finish into the ring.
        retire(inst);
        {
            std::lock_guard lock(inst->mutex);
            inst->stop = true;
            inst->running.store(false);
        }
        inst->wake.notify_all();
        orv::event(sink, orv::level::kSetting, ORV_StatusInformation, "Stopping grabbing", 0);
        if (inst->thread.joinable()) {
            try {
                inst->thread.join();
            } catch (const std::system_error &e) {
                orv::event(sink, orv::level::kFailure, ORV_StatusRuntimeError, "Grabbing: Failed to join grabbingThread",
                                   e.code().value());
                return ORV_StatusRuntimeError;
            }
        }
        *grabInst = nullptr;

        if (inst->writeFailed) {
            // Keep what reached the disk as a well-formed recording.
            OrvMoxstreamScan scan;
            if (orvRepairMoxstream(inst->filename.c_str(), &scan) == ORV_StatusOk)
                orv::eventf(sink, orv::level::kFailure, ORV_StatusWarning, static_cast<int32_t>(scan.records),
                          "Grabbing: file trimmed to its last complete frame after a write failure");
        } else {
            // An unopenable file keeps its twelve zeros.
            (void)orvPatchFrameCount(inst->filename.c_str(), inst->frameCount);
        }
        orv::event(sink, orv::level::kSetting, ORV_StatusInformation, "Grabbing stopped", 0);
        delete inst;
        return ORV_StatusOk;
    });
}

bool orv::recorderIsRunning(ORV_GrabInst *grabInst) { return grabInst && grabInst->running.load(); }

uint64_t orv::recorderFrameCount(ORV_GrabInst *grabInst) {
    if (!grabInst) return 0;
    std::lock_guard lock(grabInst->mutex);
    return grabInst->frameCount;
}

ORV_Status ORVinitGrabbingConfig(ORV_GrabbingConfig *config) {
    if (!config) return ORV_StatusInvalidParameter;
    config->filename = nullptr;
    return ORV_StatusOk;
}

orv::RecordingHeaderLinesScope::RecordingHeaderLinesScope(std::string lines) {
    tlsExtraHeaderLines = std::move(lines);
}
orv::RecordingHeaderLinesScope::~RecordingHeaderLinesScope() { tlsExtraHeaderLines.clear(); }
