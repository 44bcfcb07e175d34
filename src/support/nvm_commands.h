// The non-volatile configuration commands of the register-driven devices
// (Ethernet, USB bulk, serial): the guard value the firmware expects in its
// guard register before each write to its command register, and the two
// commands. One spelling for every interface.
#pragma once

#include <cstdint>

namespace orv {
inline constexpr uint32_t kNvmGuardValue = 0x4A5C;
inline constexpr uint32_t kNvmStoreCommand = 22166;
// Wider than a register: the device sees its low 16 bits (5026).
inline constexpr uint32_t kNvmRestoreCommand = 70562;
} // namespace orv
