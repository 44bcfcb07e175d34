// Lens correction of color channels. The first color channel of a resolution
// makes the lens parameters of that resolution come from flash (geometric
// lens model first, then the color intrinsics record); the table built from
// them, or the knowledge that there are none, is cached for the handle.
#include "lens/undistort.h"
#include "support/malloc_ptr.h"

#include "support/guard.h"
#include "lens/lens_records.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace orv;

namespace {

// Corrects the first color channel of a frame by giving it a remapped pixel block, and does the
// costly work once per resolution. ORVundistortApply runs undistortFrame, which tries
// undistortApply on the cache first and turns to flash only when no entry matches;
// addUndistortionMap or addEmptyEntry then records the outcome and undistortApply runs again. The
// cache hangs off the handle's state, is created on first use, and owns the compiled runs and one
// spare image block that changes places with the channel's pixels.
ORV_Channel *firstColorChannel(ORV_Frame *frame) {
    if (!frame->channels) return nullptr;
    for (uint8_t i = 0; i < frame->channelsLen; ++i) {
        ORV_Channel *channel = frame->channels[i];
        if (channel && channel->id == ORV_ChannelIdColor) return channel;
    }
    return nullptr;
}

// Creates the cache on first use. The allocation can throw std::bad_alloc, so a caller needs
// orv::guard or a handler of its own around it.
UndistortCache *cacheOf(ORV_UndistortInst *state) {
    if (!state->cache) state->cache = new UndistortCache;
    return state->cache;
}

// Caches `resolution` without a table; an allocation failure caches nothing.
void addEmptyEntry(ORV_UndistortInst *state, const ORV_Channel &channel) {
    // Without this entry each further frame of the resolution would go back to flash. hasTable
    // keeps its default of false, on which undistortApply returns Ok and leaves the pixels alone.
    try {
        ORV_UndistortMap entry;
        entry.xRes = channel.xRes;
        entry.yRes = channel.yRes;
        cacheOf(state)->maps.push_back(std::move(entry));
    } catch (const std::bad_alloc &) {
    }
}

// The result points into the caller's sets and is valid only until they are freed. It is null when
// sets is null or no set has exactly the channel's resolution; empty slots are skipped.
const ORV_IntrinsicData *matchingSet(ORV_IntrinsicData *const *sets, uint16_t count, const ORV_Channel &channel) {
    for (uint16_t i = 0; sets && i < count; ++i)
        if (sets[i] && sets[i]->xRes == channel.xRes && sets[i]->yRes == channel.yRes) return sets[i];
    return nullptr;
}

ORV_Status undistortFrame(ORV_WrapperInst *handle, ORV_Frame *frame) {
    if (!handle || !handle->undistortInst) return ORV_StatusInvalidParameter;
    ORV_UndistortInst *state = handle->undistortInst;
    // Tested before the frame, so a null frame gives Ok while correction is off.
    if (!state->enabled.load(std::memory_order_relaxed)) return ORV_StatusOk;
    if (!frame) return ORV_StatusInvalidParameter;
    ORV_Channel *channel = firstColorChannel(frame);
    if (!channel) return ORV_StatusOk;

    const ORV_Status status = undistortApply(state, channel);
    if (status != kStatusNoUndistortEntry) return status;

    // A resolution seen for the first time.
    ORV_IntrinsicData **sets = nullptr;
    uint16_t setCount = 0;
    FlashReadFunction flashRead = cacheOf(state)->flashRead;
    if (orvReadGeomModel(handle, flashRead, &sets, &setCount, nullptr, nullptr) == ORV_StatusOk) {
        if (const ORV_IntrinsicData *set = matchingSet(sets, setCount, *channel)) {
            (void)addUndistortionMap(handle, set);
            // Freed only now, because set points into sets; the cached entry keeps the runs, not
            // the intrinsic data.
            ORVfreeIntrinsicData(&sets, setCount);
            return undistortApply(state, channel);
        }
    }
    ORVfreeIntrinsicData(&sets, setCount);
    ORV_IntrinsicData color{};
    if (orvReadMetrilus(handle, flashRead, &color) == ORV_StatusOk && color.xRes == channel->xRes &&
        color.yRes == channel->yRes) {
        (void)addUndistortionMap(handle, &color);
    } else {
        addEmptyEntry(state, *channel);
    }
    return undistortApply(state, channel);
}

} // namespace

UndistortCache::UndistortCache() : flashRead(nullptr) {}

UndistortCache::~UndistortCache() { std::free(buffer); }

ORV_Status orvUndistortSetFlashRead(ORV_WrapperInst *handle, FlashReadFunction flashRead) {
    if (!handle || !handle->undistortInst) return ORV_StatusInvalidParameter;
    return orv::guard([&]() -> ORV_Status {
        cacheOf(handle->undistortInst)->flashRead = flashRead;
        return ORV_StatusOk;
    });
}

void orvUndistortCacheFree(UndistortCache *cache) { delete cache; }

ORV_Status undistortApply(ORV_UndistortInst *state, ORV_Channel *channel) {
    if (!state || !channel) return ORV_StatusInvalidParameter;
    UndistortCache *cache = state->cache;
    if (!cache) return kStatusNoUndistortEntry;
    const ORV_UndistortMap *entry = nullptr;
    for (const ORV_UndistortMap &m : cache->maps) {
        if (m.xRes == channel->xRes && m.yRes == channel->yRes) {
            entry = &m;
            break;
        }
    }
    if (!entry) return kStatusNoUndistortEntry;
    if (!entry->hasTable) return ORV_StatusOk;

    // For 1280 x 720 the size test below asks for 2764800 bytes in Rgb24 and 1843200 in Rgb565.
    // Other formats return Ok with their pixels unchanged.
    uint32_t bytesPerPixel;
    if (channel->dataFormat == ORV_DataFormatRgb24) bytesPerPixel = 3;
    else if (channel->dataFormat == ORV_DataFormatRgb565) bytesPerPixel = 2;
    else return ORV_StatusOk;
    // A channel whose data is shorter than its resolution says is left as it is.
    if (!channel->data || uint64_t{channel->dataLen} < uint64_t{entry->xRes} * entry->yRes * bytesPerPixel)
        return ORV_StatusOk;

    // The spare block must match the channel's byte length exactly, since the two blocks are
    // exchanged while dataLen stays as it is. Channels alternating between two lengths reallocate
    // at each change.
    if (cache->bufferLen != channel->dataLen) {
        std::free(cache->buffer);
        // Zeroed, so that pixels no table entry reaches show black rather
        // than whatever the allocator handed out.
        cache->buffer = static_cast<uint8_t *>(std::calloc(channel->dataLen, 1));
        if (!cache->buffer) {
            cache->bufferLen = 0;
            return ORV_StatusOutOfMemory;
        }
        cache->bufferLen = channel->dataLen;
    }
    orv::remapRuns(channel->data, cache->buffer, bytesPerPixel, entry->runs);
    // Exchange instead of copy: the old pixels become the next spare buffer.
    uint8_t *old = channel->data;
    // Ownership crosses over here: the cache takes the channel's old block and later passes it to
    // std::free, so channel data has to come from malloc or calloc.
    channel->data = cache->buffer;
    cache->buffer = old;
    return ORV_StatusOk;
}

ORV_Status addUndistortionMap(ORV_WrapperInst *handle, const ORV_IntrinsicData *intrinsic) {
    if (!handle || !handle->undistortInst || !intrinsic) return ORV_StatusInvalidParameter;
    return orv::guard([&]() -> ORV_Status {
        const size_t pixels = size_t{intrinsic->xRes} * intrinsic->yRes;
        // Two uint16 values per pixel, so 1280 x 720 takes 3686400 bytes. An empty resolution
        // still asks for one byte, because malloc(0) may return null and would look like a
        // failure.
        orv::MallocPtr<uint16_t> table(
            static_cast<uint16_t *>(std::malloc(pixels ? 2 * pixels * sizeof(uint16_t) : 1)));
        if (!table) return ORV_StatusOutOfMemory;
        ORV_UndistortMap entry;
        entry.xRes = intrinsic->xRes;
        entry.yRes = intrinsic->yRes;
        entry.hasTable = true;
        (void)initUndistortRectifyMapPh(intrinsic, table.get());
        entry.runs = orv::compileRemapTable(table.get(), intrinsic->xRes, intrinsic->yRes);
        // Released before the cache grows, which lowers the peak memory use.
        table.reset();
        // Added last, so an exception in an earlier step leaves no half-built entry behind.
        cacheOf(handle->undistortInst)->maps.push_back(std::move(entry));
        return ORV_StatusOk;
    });
}

ORV_Status ORVundistortApply(ORV_WrapperInst *handle, ORV_Frame *frame) {
    return orv::guard([&]() -> ORV_Status { return undistortFrame(handle, frame); });
}
