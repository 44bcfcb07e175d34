// The JPEG decoding switch of a handle: a one-byte flag, on (1) after
// ORVjpgInit; the library parameter ORV_LibParamJpgDecodeEnabled writes it.
// A handle without the switch decodes no JPEG color images.
#pragma once

#include "core/handle.h"

#include <velmarix/decode.h>

// Creates the switch (on). Returns: Ok; InvalidParameter without handle;
// OutOfMemory.
ORV_Status ORVjpgInit(ORV_WrapperInst *handle);
// Releases the switch. Returns: Ok; InvalidParameter without handle.
ORV_Status ORVjpgClose(ORV_WrapperInst *handle);
