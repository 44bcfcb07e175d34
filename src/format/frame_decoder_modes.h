// The image-mode tables of Ethernet frame blocks (lookups exported in
// velmarix/decode.h).
#pragma once

#include <velmarix/decode.h>

namespace orv {

// Modes 0 to 25 are known.
inline constexpr ORV_EthImgMode kEthImgModeCount = 26;

// Modes 24 and 25: channels in packed raw formats, possibly framed by lines of
// sensor metadata.
bool isRawImgMode(ORV_EthImgMode mode);

} // namespace orv
