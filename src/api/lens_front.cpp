// The exported lens-parameter readers: they read flash through the
// ORVflashRead front-end (call log, the handle's flashRead slot).
#include <velmarix/lens.h>

#include "lens/lens_records.h"
#include "support/guard.h"

namespace {

// Brings ORVflashRead into the two-argument form the lens readers expect of their read function,
// by passing null as its third argument.
ORV_Status flashReadFront(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config) {
    return ORVflashRead(handle, config, nullptr);
}

} // namespace

// The handle and the output pointers are passed on unchecked; guard turns an exception from the
// reader into a status.
ORV_Status ORVreadGeomModelFromFlash(ORV_WrapperInst *handle, ORV_IntrinsicData ***intrinsic,
                                     uint16_t *intrinsicCount, ORV_ExtrinsicData ***extrinsic,
                                     uint16_t *extrinsicCount) {
    return orv::guard([&]() -> ORV_Status {
        return orvReadGeomModel(handle, flashReadFront, intrinsic, intrinsicCount, extrinsic, extrinsicCount);
    });
}

// Differs from its neighbours in the reader it calls; the flash access is the same.
ORV_Status ORVreadMetrilusFromFlash(ORV_WrapperInst *handle, ORV_IntrinsicData *out) {
    return orv::guard([&]() -> ORV_Status { return orvReadMetrilus(handle, flashReadFront, out); });
}

// Both length pointers go to the reader unchanged, so their meaning is set there.
ORV_Status ORVgetLensParameters(ORV_WrapperInst *handle, ORV_IntrinsicData *intrinsic, uint32_t *intrinsicLen,
                                ORV_ExtrinsicData *extrinsic, uint32_t *extrinsicLen) {
    return orv::guard([&]() -> ORV_Status {
        return orvGetLensParameters(handle, flashReadFront, intrinsic, intrinsicLen, extrinsic, extrinsicLen);
    });
}
