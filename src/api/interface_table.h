// The interface table that ORVopen walks, and a hook through which tests put
// fake interfaces in its place.
#pragma once

#include "core/handle.h"

#include <span>

// The rows in effect: the built-in table, or the one set for testing.
std::span<const orv::Interface *const> orvActiveInterfaces();

// Replaces the table for the rest of the process (or until called again);
// null rows restore the built-in table. Not thread-safe: call it only while no
// ORVopen runs.
void orvSetInterfaceTableForTesting(const orv::Interface *const *rows, unsigned count);
