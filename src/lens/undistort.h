// Undistortion of color channels: the per-resolution cache of remap tables
// (also recording that a resolution has no lens parameters), the spare image
// buffer that is exchanged with each corrected channel, and the steps of
// ORVundistortApply.
#pragma once

#include <velmarix/lens.h>

#include "core/handle.h"
#include "lens/lens_records.h"
#include "lens/remap.h"
#include "lens/undistort_inst.h"

#include <cstdint>
#include <vector>

// One cached resolution.
struct ORV_UndistortMap {
    uint32_t xRes = 0;
    uint32_t yRes = 0;
    bool hasTable = false;             // false: no lens parameters for this resolution
    std::vector<orv::RemapRun> runs;   // the remap table, compiled
};

namespace orv {
struct UndistortCache {
    std::vector<ORV_UndistortMap> maps; // only added, never removed
    uint8_t *buffer = nullptr;          // spare image buffer (malloc), exchanged with channel data
    uint32_t bufferLen = 0;
    // How lens records are read: the Ethernet flash read. Not the handle's
    // slot: ORVopen fills the slots only after the interface's open returned,
    // and by then the frame thread may already have delivered a frame.
    FlashReadFunction flashRead;
    UndistortCache();
    ~UndistortCache();
};

// Returned inside the undistortion only, never to a client: the resolution has
// no cache entry yet (the caller then builds one).
inline constexpr ORV_Status kStatusNoUndistortEntry = -32757;
} // namespace orv

// Remaps the channel through its resolution's cached table. Returns: Ok (also
// when nothing is to be done); OutOfMemory (spare buffer); NoUndistortEntry
// when the resolution has no cache entry yet.
ORV_Status undistortApply(ORV_UndistortInst *state, ORV_Channel *channel);

// Builds the table for the intrinsic set's resolution and caches it.
// Returns: Ok; InvalidParameter; OutOfMemory (nothing is cached then).
ORV_Status addUndistortionMap(ORV_WrapperInst *handle, const ORV_IntrinsicData *intrinsic);

// Replaces the flash read of the handle's state (tests). Returns: Ok;
// InvalidParameter without state; OutOfMemory.
ORV_Status orvUndistortSetFlashRead(ORV_WrapperInst *handle, orv::FlashReadFunction flashRead);

// Releases a cache (null is fine).
void orvUndistortCacheFree(orv::UndistortCache *cache);
