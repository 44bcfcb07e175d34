// The image modes of Ethernet frame blocks: for each mode the channels that
// follow the header, with their id, element format and unit.
#include "format/frame_decoder_modes.h"

#include "support/guard.h"

#include <velmarix/decode.h>

#include <array>
#include <cstdint>

namespace {

// How a channel's format is chosen: fixed, by the header's color format code,
// or by the channel's raw format code.
enum class FormatSource : uint8_t { Fixed, Color, Raw };

// One channel of a mode. `format` counts only when `source` is Fixed; entries with another source
// hold 0 there, and ORVETHgetDataFormat works out their format from a header code.
struct ChannelSpec {
    ORV_ChannelId id;
    ORV_DataFormat format; // for FormatSource::Fixed
    FormatSource source;
    ORV_Unit unit;
};

// Only the first `count` entries are channels; the rest of the array is zero-filled. `count` is
// written by hand and must equal the length of the list beside it: too low hides the last
// channels, too high lets lookup hand out a zeroed entry.
struct ModeSpec {
    uint8_t count;
    std::array<ChannelSpec, 8> channels;
};

constexpr ORV_Unit mm = ORV_UnitMillimeter;
constexpr ORV_Unit none = ORV_UnitUnitLess;
// The default units differ: unsigned channels have none, signed ones are in millimeters.
// Exceptions must name their unit, as `dist` does with mm and the Auxiliary16 channel of mode 23
// with none.
constexpr ChannelSpec u16(ORV_ChannelId id, ORV_Unit unit = none) { return {id, ORV_DataFormatUInt16, FormatSource::Fixed, unit}; }
constexpr ChannelSpec s16(ORV_ChannelId id, ORV_Unit unit = mm) { return {id, ORV_DataFormatSInt16, FormatSource::Fixed, unit}; }
constexpr ChannelSpec u8(ORV_ChannelId id) { return {id, ORV_DataFormatUInt8, FormatSource::Fixed, none}; }
constexpr ChannelSpec color() { return {ORV_ChannelIdColor, 0, FormatSource::Color, none}; }
constexpr ChannelSpec raw(ORV_ChannelId id) { return {id, 0, FormatSource::Raw, none}; }

constexpr ChannelSpec dist = u16(ORV_ChannelIdDistance, mm);
constexpr ChannelSpec amp = u16(ORV_ChannelIdAmplitude);
constexpr ChannelSpec x = s16(ORV_ChannelIdX);
constexpr ChannelSpec y = s16(ORV_ChannelIdY);
constexpr ChannelSpec z = s16(ORV_ChannelIdZ);
constexpr ChannelSpec p0 = u16(ORV_ChannelIdPhase0);
constexpr ChannelSpec p90 = u16(ORV_ChannelIdPhase90);
constexpr ChannelSpec p180 = u16(ORV_ChannelIdPhase180);
constexpr ChannelSpec p270 = u16(ORV_ChannelIdPhase270);
constexpr ChannelSpec rawImg = u16(ORV_ChannelIdRawImages);
constexpr ChannelSpec c01 = raw(ORV_ChannelIdCustom01);

// Indexed by mode number, so a row's position decides its mode and the numbers in comments are
// mere labels. Order within a row matters too, as it is the channel index: modes 7 and 8 hold the
// same four phases in opposite order. Mode 5 fixes its color channel to RGB565, whatever the
// header's color code says.
constexpr std::array<ModeSpec, orv::kEthImgModeCount> kModes{{
    /* 0 */ {2, {dist, amp}},
    /* 1 */ {3, {dist, amp, u8(ORV_ChannelIdAuxiliary8)}},
    /* 2 */ {3, {dist, amp, color()}},
    /* 3 */ {3, {x, y, z}},
    /* 4 */ {4, {x, y, z, amp}},
    /* 5 */ {4, {x, y, z, {ORV_ChannelIdColor, ORV_DataFormatRgb565, FormatSource::Fixed, none}}},
    /* 6 */ {2, {dist, color()}},
    /* 7 */ {4, {p0, p90, p180, p270}},
    /* 8 */ {4, {p270, p180, p90, p0}},
    /* 9 */ {4, {dist, x, y, z}},
    /* 10 */ {2, {x, amp}},
    /* 11 */ {4, {rawImg, rawImg, rawImg, rawImg}},
    /* 12 */ {1, {dist}},
    /* 13 */ {2, {u16(ORV_ChannelIdPhase), amp}},
    /* 14 */ {2, {p0, p180}},
    /* 15 */ {2, {p90, p270}},
    /* 16 */ {1, {p0}},
    /* 17 */ {1, {p90}},
    /* 18 */ {1, {p180}},
    /* 19 */ {1, {p270}},
    /* 20 */ {1, {u16(ORV_ChannelIdIntensities)}},
    /* 21 */ {4, {dist, amp, u8(ORV_ChannelIdAuxiliary8), color()}},
    /* 22 */ {1, {color()}},
    /* 23 */ {3, {dist, amp, s16(ORV_ChannelIdAuxiliary16, none)}},
    /* 24 */ {8, {c01, c01, c01, c01, c01, c01, c01, c01}},
    /* 25 */ {2, {raw(ORV_ChannelIdCustom03), raw(ORV_ChannelIdCustom02)}},
}};

// Returns null for an unknown mode or an index past the mode's list. The range check has to
// precede the cast, which would turn a negative mode into a huge index.
const ChannelSpec *lookup(ORV_EthImgMode mode, uint8_t index) {
    if (mode < 0 || mode >= orv::kEthImgModeCount) return nullptr;
    const ModeSpec &desc = kModes[static_cast<size_t>(mode)];
    // Compared with `count`, not the array size: mode 12 has one channel, so index 1 gives null
    // although the array has eight slots.
    return index < desc.count ? &desc.channels[index] : nullptr;
}

ORV_DataFormat colorFormat(uint8_t code) {
    switch (code) {
    case 1: return ORV_DataFormatRgb565;
    case 2: return ORV_DataFormatJpeg;
    default: return 0;
    }
}

// Code 0 is a real format here, unlike in colorFormat, where it yields 0 for no known format.
ORV_DataFormat rawFormat(uint8_t code) {
    switch (code) {
    case 0: return ORV_DataFormatUInt16Variant6;
    case 1: return ORV_DataFormatUInt16Variant7;
    case 2: return ORV_DataFormatUInt16Variant8;
    case 3: return ORV_DataFormatUInt16Variant9;
    case 4: return ORV_DataFormatSInt16;
    default: return 0;
    }
}

} // namespace

bool orv::isRawImgMode(ORV_EthImgMode mode) { return mode == ORV_EthImgModeRaw8 || mode == ORV_EthImgModeRaw2; }

extern "C" ORV_ChannelId ORVETHgetChannelId(ORV_EthImgMode imgMode, uint8_t channelIndex) {
    return orv::guard([&]() -> ORV_ChannelId {
        const ChannelSpec *desc = lookup(imgMode, channelIndex);
        return desc ? desc->id : 0;
    });
}

// Mode 2, index 2 with color code 2 gives JPEG. Mode 25, index 5 with raw code 4 gives SInt16,
// although lookup finds no such channel.
extern "C" ORV_DataFormat ORVETHgetDataFormat(ORV_EthImgMode imgMode, uint8_t channelIndex, uint8_t colorFormatCode,
                                              uint8_t rawFormatCode) {
    return orv::guard([&]() -> ORV_DataFormat {
        // Every channel of the raw modes, even one beyond the mode's list, takes
        // its format from its raw code.
        if (orv::isRawImgMode(imgMode)) return rawFormat(rawFormatCode);
        const ChannelSpec *desc = lookup(imgMode, channelIndex);
        if (!desc) return 0;
        switch (desc->source) {
        case FormatSource::Color: return colorFormat(colorFormatCode);
        case FormatSource::Raw: return rawFormat(rawFormatCode);
        case FormatSource::Fixed: break;
        }
        return desc->format;
    });
}

// An unknown channel also reports unitless, so the result alone does not show whether the channel
// exists.
extern "C" ORV_Unit ORVETHgetUnit(ORV_EthImgMode imgMode, uint8_t channelIndex) {
    return orv::guard([&]() -> ORV_Unit {
        const ChannelSpec *desc = lookup(imgMode, channelIndex);
        return desc ? desc->unit : ORV_UnitUnitLess;
    });
}
