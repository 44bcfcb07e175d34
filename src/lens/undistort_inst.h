// Undistortion state of a handle (created by the Ethernet interface).
#pragma once

#include <atomic>
#include <cstdint>

namespace orv {
struct UndistortCache; // per-resolution remap tables, owned by the lens code
} // namespace orv

struct ORV_UndistortInst {
    std::atomic<uint8_t> enabled{1};   // ORV_LibParamUndistortEnabled; read once per frame
    orv::UndistortCache *cache = nullptr;
};
