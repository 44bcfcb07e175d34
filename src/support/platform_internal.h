// Seams of the platform layer for its own tests.
#pragma once

#include <cstdint>

namespace orv {

// The sleep plan of ORVmsleep: one-second steps while more than 100 s remain,
// then the rest in one call. `sleeper` receives each step in microseconds.
void msleepWith(uint32_t milliseconds, void (*sleeper)(uint64_t microseconds, void *context), void *context);

} // namespace orv
