// Values of the non-volatile configuration commands that every register-based
// device interface (Ethernet, serial) writes: the guard value the firmware
// expects in its guard register before each write to its command register,
// and the two commands.
#pragma once

#include <cstdint>

inline constexpr uint32_t orvNvmGuardValue = 0x4A5C;
inline constexpr uint32_t orvNvmStoreCommand = 22166;
// Wider than a register: the device sees its low 16 bits (5026).
inline constexpr uint32_t orvNvmRestoreCommand = 70562;
