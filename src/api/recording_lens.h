// The lens data a recording carries: read from the device when a recording
// starts, as extra header lines.
#pragma once

#include "core/handle.h"

#include <string>

// The header lines with the device's lens records (geometric lens model and
// colour intrinsics, each when the device has it) and whether its colour
// images are undistorted. Empty when the device has no lens records or
// cannot read flash (K40, serial).
std::string orvRecordingLensLines(ORV_WrapperInst *handle);
