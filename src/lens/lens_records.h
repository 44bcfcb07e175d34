// Lens records as the device keeps them in flash (little-endian): the
// geometric lens model (two intrinsic sets, two extrinsic transforms) and the
// older color intrinsics record. Parsing is pure so that every length rule can
// be checked without a device.
#pragma once

#include <velmarix/flash.h>
#include <velmarix/lens.h>

#include "core/handle.h"

#include <cstdint>
#include <span>

namespace orv {
// A lens record that is too short, lacks its tag words or has the wrong length.
// The status has no name in the public list: clients see the number -32757.
inline constexpr ORV_Status kStatusNotGeomModelRecord = -32757;

inline constexpr uint32_t kGeomModelSize = 356;
inline constexpr uint32_t kMetrilusMinSize = 44;
// Flash reads of lens records use a buffer of this size.
inline constexpr uint32_t kLensFlashBufferSize = 1024;

struct GeomModel {
    bool hasIntrinsic[2] = {};
    ORV_IntrinsicData intrinsic[2] = {};
    bool hasExtrinsic[2] = {};
    ORV_ExtrinsicData extrinsic[2] = {};
};
} // namespace orv

// Parses a geometric lens model record. Returns: Ok; -32757 (5 bytes or less,
// wrong tag words, or not exactly 356 bytes); InvalidVersion.
ORV_Status orvParseGeomModel(std::span<const uint8_t> record, orv::GeomModel *model);

namespace orv {
// A flash read operation: an interface's flashRead slot.
using FlashReadFunction = ORV_Status (*)(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config);
} // namespace orv

// The readers behind ORVreadGeomModelFromFlash / ORVreadMetrilusFromFlash /
// ORVgetLensParameters, reading flash through `flashRead` (the exported
// readers pass the ORVflashRead front-end; the Ethernet undistortion passes the
// interface's own reader). A null reader gives InvalidParameter.
ORV_Status orvReadGeomModel(ORV_WrapperInst *handle, orv::FlashReadFunction flashRead, ORV_IntrinsicData ***intrinsic,
                            uint16_t *intrinsicCount, ORV_ExtrinsicData ***extrinsic, uint16_t *extrinsicCount);
ORV_Status orvReadMetrilus(ORV_WrapperInst *handle, orv::FlashReadFunction flashRead, ORV_IntrinsicData *out);
ORV_Status orvGetLensParameters(ORV_WrapperInst *handle, orv::FlashReadFunction flashRead, ORV_IntrinsicData *intrinsic,
                                uint32_t *intrinsicLen, ORV_ExtrinsicData *extrinsic, uint32_t *extrinsicLen);

// Parses a color intrinsics record into *out (cleared first). Events go to
// sink. Returns: Ok; CrcError (wrong preamble); InvalidParameter (shorter than
// 44 bytes). A record of 44 to 47 bytes has no p2; it stays 0.
ORV_Status orvParseMetrilus(std::span<const uint8_t> record, ORV_IntrinsicData *out, ORV_InfoEventInst *sink);
