// Creating and releasing the undistortion state of a handle.
#pragma once

#include "api/handle.h"

// Creates the state (enabled) and stores it in the handle; a state already
// present is released first. Returns: Ok; InvalidParameter without handle;
// OutOfMemory.
ORV_Status ORVundistortInit(ORV_WrapperInst *handle);
// Takes the state out of the handle and releases it. Returns: Ok;
// InvalidParameter without handle or without state.
ORV_Status ORVundistortClose(ORV_WrapperInst *handle);
