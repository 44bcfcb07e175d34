// Undistortion state of a handle (created by the Ethernet interface).
#pragma once

#include <atomic>
#include <cstdint>

struct ORV_UndistortCache; // per-resolution remap tables, owned by the lens code

struct ORV_UndistortInst {
    std::atomic<uint8_t> enabled{1};   // ORV_LibParamUndistortEnabled; read once per frame
    ORV_UndistortCache *cache = nullptr;
};
