// Remap tables and remapping of color images.
//
// A table holds, per destination pixel, the source column and row (uint16
// pairs, row by row). For the frames of a device the table is also compiled
// once into runs: stretches of destination pixels whose sources follow each
// other in memory. A lens table is smooth, so a frame is remapped with a few
// thousand block copies instead of a lookup per pixel, with the same result.
#pragma once

#include <cstdint>
#include <vector>

namespace orv {

struct RemapRun {
    uint32_t dst;    // first destination pixel
    uint32_t src;    // its source pixel
    uint32_t length; // pixels
    // The run may be copied in whole 16-byte blocks: the bytes written past
    // its end belong to pixels that later runs write, and the bytes read past
    // its source stay inside the image.
    uint32_t padded;
};

// Compiles a width x height table into runs; pairs outside the image are
// left out (their destination pixels are not written). Throws std::bad_alloc.
std::vector<RemapRun> compileRemapTable(const uint16_t *map, uint16_t width, uint16_t height);

// Copies every run: dst pixel run.dst + i = src pixel run.src + i.
void remapRuns(const uint8_t *src, uint8_t *dst, uint32_t bytesPerPixel, const std::vector<RemapRun> &runs);

} // namespace orv
