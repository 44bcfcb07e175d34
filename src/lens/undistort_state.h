// Creating and releasing the undistortion state of a handle.
#pragma once

#include "core/handle.h"

// Creates the state (enabled) and stores it in the handle; a state already
// present is released first. Returns: Ok; InvalidParameter without handle;
// OutOfMemory.
ORV_Status ORVundistortInit(ORV_WrapperInst *handle);
// Takes the state out of the handle and releases it. Returns: Ok;
// InvalidParameter without handle or without state.
ORV_Status ORVundistortClose(ORV_WrapperInst *handle);
// Switches lens correction of the handle's frames on or off (read by the
// frame thread once per frame). Returns Ok; RuntimeError without state.
ORV_Status orvUndistortSetEnabled(ORV_WrapperInst *handle, bool enabled);
// Whether lens correction is on; false without handle or state.
bool orvUndistortEnabled(const ORV_WrapperInst *handle);
