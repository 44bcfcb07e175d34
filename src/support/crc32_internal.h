// The two CRC-32 register updates behind CRC32ccitt and crc32_block, exposed
// so that tests can hold each against a reference.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv {

// Table-driven update (slicing-by-8 over interleaved lanes); runs everywhere.
uint32_t crc32TableUpdate(uint32_t crc, const uint8_t *data, size_t length);
// Carry-less-multiply folding; only valid when crc32HasClmul() is true.
uint32_t crc32ClmulUpdate(uint32_t crc, const uint8_t *data, size_t length);
// True when the processor offers the carry-less multiply instruction.
bool crc32HasClmul();

} // namespace orv
