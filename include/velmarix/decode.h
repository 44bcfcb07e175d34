/* Velmarix: decoding the frame blocks of Ethernet devices, JPEG color images and
 * the synthetic test pattern. */
#ifndef VELMARIX_DECODE_H
#define VELMARIX_DECODE_H

#include "device.h"

ORV_EXTERN_C_BEGIN

/* Image mode of an Ethernet frame block: which channels follow the header.
 * The values are the device's mode numbers. */
typedef int32_t ORV_EthImgMode;
enum {
    ORV_EthImgModeDistAmp = 0,          /* Distance, Amplitude */
    ORV_EthImgModeDistAmpAux8 = 1,      /* Distance, Amplitude, Auxiliary8 */
    ORV_EthImgModeDistAmpColor = 2,     /* Distance, Amplitude, Color */
    ORV_EthImgModeXYZ = 3,              /* X, Y, Z */
    ORV_EthImgModeXYZAmp = 4,           /* X, Y, Z, Amplitude */
    ORV_EthImgModeXYZColor = 5,         /* X, Y, Z, Color (Rgb565) */
    ORV_EthImgModeDistColor = 6,        /* Distance, Color */
    ORV_EthImgModePhases = 7,           /* Phase0, Phase90, Phase180, Phase270 */
    ORV_EthImgModePhasesReversed = 8,   /* Phase270, Phase180, Phase90, Phase0 */
    ORV_EthImgModeDistXYZ = 9,          /* Distance, X, Y, Z */
    ORV_EthImgModeXAmp = 10,            /* X, Amplitude */
    ORV_EthImgModeRawImages = 11,       /* four RawImages */
    ORV_EthImgModeDist = 12,            /* Distance */
    ORV_EthImgModePhaseAmp = 13,        /* Phase, Amplitude */
    ORV_EthImgModePhase0Phase180 = 14,  /* Phase0, Phase180 */
    ORV_EthImgModePhase90Phase270 = 15, /* Phase90, Phase270 */
    ORV_EthImgModePhase0 = 16,
    ORV_EthImgModePhase90 = 17,
    ORV_EthImgModePhase180 = 18,
    ORV_EthImgModePhase270 = 19,
    ORV_EthImgModeIntensities = 20,
    ORV_EthImgModeDistAmpAux8Color = 21, /* Distance, Amplitude, Auxiliary8, Color */
    ORV_EthImgModeColor = 22,
    ORV_EthImgModeDistAmpAux16 = 23,    /* Distance, Amplitude, Auxiliary16 */
    ORV_EthImgModeRaw8 = 24,            /* eight Custom01 channels in raw formats */
    ORV_EthImgModeRaw2 = 25             /* Custom03, Custom02 in raw formats */
};

/* Decodes one frame block of an Ethernet device (64-byte big-endian header,
 * then the channels) into a frame. A null handle decodes without JPEG decoding
 * and without test pattern and reports no events; otherwise the handle's JPEG
 * switch and test pattern apply and failures go to its event sink.
 * Ownership: the block stays the caller's; on Ok *frame is the caller's
 * (ORVfreeFrame); *frame is null on every failure.
 * Thread: any thread; reads only the two settings of the handle.
 * Returns: Ok (also when the block is longer or shorter than its channels claim
 * and the data still fits, with two events); InvalidParameter for a null block
 * or out-parameter; OutOfMemory for a block too short for its header or its
 * channels, or an allocation failure; InvalidVersion; CrcError. */
ORV_EXPORT ORV_Status ORVparseFrame(ORV_WrapperInst *handle, uint8_t *data, uint32_t dataLen, ORV_Frame **frame);

/* The channel id of channel `channelIndex` in an image mode; 0 for an unknown
 * mode or an index beyond the mode's channels.
 * Thread: any. Returns: the id. */
ORV_EXPORT ORV_ChannelId ORVETHgetChannelId(ORV_EthImgMode imgMode, uint8_t channelIndex);

/* The data format of channel `channelIndex` in an image mode. Color channels
 * follow `colorFormatCode` (1 Rgb565, 2 Jpeg), the channels of modes 24 and 25
 * follow `rawFormatCode` (0 to 3 the UInt16 variants 6 to 9, 4 SInt16).
 * Thread: any. Returns: the format; 0 where none applies. */
ORV_EXPORT ORV_DataFormat ORVETHgetDataFormat(ORV_EthImgMode imgMode, uint8_t channelIndex, uint8_t colorFormatCode,
                                              uint8_t rawFormatCode);

/* The unit of channel `channelIndex` in an image mode: Millimeter for distances
 * and coordinates, UnitLess otherwise. Thread: any. Returns: the unit. */
ORV_EXPORT ORV_Unit ORVETHgetUnit(ORV_EthImgMode imgMode, uint8_t channelIndex);

/* Creates the handle's JPEG switch, switched on (color channels get decoded).
 * Ownership: the handle owns the switch until ORVjpgClose.
 * Thread: while the handle opens. Returns: Ok; InvalidParameter; OutOfMemory. */
ORV_EXPORT ORV_Status ORVjpgInit(ORV_WrapperInst *handle);

/* Releases the handle's JPEG switch; later frames keep their JPEG data.
 * Thread: while the handle closes, after its frame thread ended.
 * Returns: Ok; InvalidParameter for a null handle. */
ORV_EXPORT ORV_Status ORVjpgClose(ORV_WrapperInst *handle);

/* Decodes one JPEG image into `rgb`, row after row (3 bytes per pixel for a
 * color JPEG, 1 for a grayscale one). The handle may be null.
 * Ownership: both buffers stay the caller's.
 * Thread: any; several decodes may run at once.
 * Returns: Ok; InvalidParameter for a null buffer; RuntimeError for data that
 * is not a decodable JPEG or an image larger than `rgbLen`. */
ORV_EXPORT ORV_Status ORVdecodeJpgToRgb24(ORV_WrapperInst *handle, uint8_t *jpg, uint32_t jpgLen, uint8_t *rgb,
                                          uint32_t rgbLen);

/* Replaces the image data of every channel by a synthetic pattern: 1 and 8 or
 * more a ramp, 2 a constant (frame counter modulo 100), 3 to 5 the constant at
 * 2, 3 or 4 times the resolution, 6 and 7 the constant at 320 x 240 or
 * 640 x 480; color channels (Rgb24, Jpeg) become an Rgb24 gradient. 0 changes
 * nothing. A channel whose enlarged resolution would not fit its 16-bit
 * fields keeps its resolution.
 * Ownership: the frame stays the caller's; replaced buffers are freed.
 * Thread: any, on a frame no other thread uses.
 * Returns: Ok; InvalidParameter for a null frame; OutOfMemory when a new buffer
 * could not be allocated (that channel keeps its old size and data). */
ORV_EXPORT ORV_Status ORVinsertTestPattern(ORV_Frame *frame, uint16_t testPattern);

ORV_EXTERN_C_END

#endif
