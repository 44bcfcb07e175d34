// The interface table that ORVopen walks, and a hook through which tests put
// fake interfaces in its place.
#pragma once

#include "core/handle.h"

#include <span>

// The rows in effect: the built-in table, or the one set for testing.
std::span<const orv::Interface *const> orvActiveInterfaces();

// The USB bulk interface's row (usb/usb_open.cpp): not in the table ORVopen
// walks; ORVUSBopenHandle opens through it alone.
extern const orv::Interface orvUsbBulkInterface;

// Replaces the table for the rest of the process (or until called again);
// null rows restore the built-in table. Not thread-safe: call it only while no
// ORVopen runs.
void orvSetInterfaceTableForTesting(const orv::Interface *const *rows, unsigned count);

namespace orv {
// The answer of a front-end whose operation slot is empty: IllegalOperation
// when no interface opened the handle (its `close` slot is empty too), else
// NotSupported with the one event every empty slot gives ("Operation not
// supported by this interface", level 10).
ORV_Status answerEmptySlot(ORV_WrapperInst *handle);
} // namespace orv
