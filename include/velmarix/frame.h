/* Velmarix: frames, channels, metadata; accessors, editing, cloning, arithmetic. */
#ifndef VELMARIX_FRAME_H
#define VELMARIX_FRAME_H

#include "status.h"

ORV_EXTERN_C_BEGIN

/* Kind of image a channel holds. */
typedef int32_t ORV_ChannelId;
enum {
    ORV_ChannelIdDistance = 1,
    ORV_ChannelIdAmplitude = 2,
    ORV_ChannelIdX = 4,
    ORV_ChannelIdY = 8,
    ORV_ChannelIdZ = 16,
    ORV_ChannelIdAuxiliary8 = 32,
    ORV_ChannelIdFlags = 64,
    ORV_ChannelIdPhase0 = 128,
    ORV_ChannelIdCustom01 = 129,
    ORV_ChannelIdCustom02 = 130,
    ORV_ChannelIdCustom03 = 131,
    ORV_ChannelIdPhase90 = 256,
    ORV_ChannelIdPhase180 = 512,
    ORV_ChannelIdPhase270 = 1024,
    ORV_ChannelIdRawImages = 2048,
    ORV_ChannelIdColor = 4096,
    ORV_ChannelIdPhase = 16384,
    ORV_ChannelIdIntensities = 32768,
    ORV_ChannelIdAuxiliary16 = 65536
};

/* Element format; the low four bits are the bytes per element (0 = variable). */
typedef int32_t ORV_DataFormat;
enum {
    ORV_DataFormatUInt8 = 0x11,
    ORV_DataFormatUInt16 = 0x12,
    ORV_DataFormatUInt32 = 0x14,
    ORV_DataFormatSInt16 = 0x22,
    ORV_DataFormatSInt32 = 0x24,
    ORV_DataFormatFloat32 = 0x34,
    ORV_DataFormatFloat64 = 0x38,
    ORV_DataFormatRgb565 = 0x42,
    ORV_DataFormatRgb24 = 0x43,
    ORV_DataFormatJpeg = 0x50,
    ORV_DataFormatUInt16Variant6 = 0x62,
    ORV_DataFormatUInt16Variant7 = 0x72,
    ORV_DataFormatUInt16Variant8 = 0x82,
    ORV_DataFormatUInt16Variant9 = 0x92
};

/* Metadata ids attached by the frame decoder. */
#define ORV_MetadataIdLeadingLine   0xA720B906u
#define ORV_MetadataIdTrailingLine  0xA720B907u
#define ORV_MetadataIdTrailingBlock 0xA720B908u
#define ORV_MetadataIdTrailingLine2 0xA720B909u

typedef struct ORV_Metadata {
    uint32_t id;
    uint8_t *data;     /* owned by the record */
    uint32_t dataLen;
} ORV_Metadata;

typedef struct ORV_Channel {
    ORV_ChannelId id;
    uint16_t xRes;
    uint16_t yRes;
    ORV_DataFormat dataFormat;
    ORV_Unit unit;
    uint32_t integrationTime;     /* microseconds */
    uint32_t modulationFrequency; /* hertz */
    uint8_t *data;                /* row by row, owned by the channel */
    uint32_t dataLen;
    ORV_Metadata **metadata;      /* owned; may be null when metadataLen is 0 */
    uint32_t metadataLen;
} ORV_Channel;

typedef struct ORV_Frame {
    uint8_t firmwareVersionMajor;
    uint8_t firmwareVersionMinor;
    uint8_t firmwareVersionPatch;
    float temperature1;   /* degrees Celsius; 255 when the device reports none */
    float temperature2;
    float temperature3;
    uint32_t frameCounter;
    uint32_t timeStamp;   /* microseconds */
    ORV_Channel **channels; /* owned by the frame */
    uint8_t channelsLen;
    uint8_t sequenceCounter;
} ORV_Frame;

/* Accessors: the first channel of the kind. The returned pointers point into the
 * frame and stay valid until it is freed.
 * Returns: Ok; InvalidParameter for a null argument or no such channel. */
ORV_EXPORT ORV_Status ORVgetDistances(ORV_Frame *frame, uint8_t **data, ORV_DataFormat *dataFormat, ORV_Unit *unit, uint16_t *xRes, uint16_t *yRes);
ORV_EXPORT ORV_Status ORVgetAmplitudes(ORV_Frame *frame, uint8_t **data, ORV_DataFormat *dataFormat, ORV_Unit *unit, uint16_t *xRes, uint16_t *yRes);
ORV_EXPORT ORV_Status ORVgetFlags(ORV_Frame *frame, uint8_t **data, ORV_DataFormat *dataFormat, ORV_Unit *unit, uint16_t *xRes, uint16_t *yRes);
ORV_EXPORT ORV_Status ORVgetColors(ORV_Frame *frame, uint8_t **data, ORV_DataFormat *dataFormat, ORV_Unit *unit, uint16_t *xRes, uint16_t *yRes);
/* The last X, Y and Z channels, which must agree in format, unit and size. */
ORV_EXPORT ORV_Status ORVgetXYZcoordinates(ORV_Frame *frame, uint8_t **xData, uint8_t **yData, uint8_t **zData, ORV_DataFormat *dataFormat, ORV_Unit *unit, uint16_t *xRes, uint16_t *yRes);
/* The first metadata record with this id. */
ORV_EXPORT ORV_Status ORVgetMetadata(ORV_Channel *channel, uint32_t metadataId, uint8_t **data, uint32_t *dataLen);

/* Editing. Ownership: on Ok the frame (channel) takes what is inserted; on
 * failure the caller keeps it. Buffers handed in must come from malloc.
 * Returns: Ok; InvalidParameter; OutOfMemory. */
ORV_EXPORT ORV_Status ORVinsertChannelIntoFrame(ORV_Frame *frame, ORV_Channel *channel);
ORV_EXPORT ORV_Status ORVinsertChannelDataIntoFrame(ORV_Frame *frame, ORV_ChannelId id, uint16_t xRes, uint16_t yRes,
                                                    ORV_DataFormat dataFormat, ORV_Unit unit, uint32_t integrationTime,
                                                    uint32_t modulationFrequency, uint8_t *data, uint32_t dataLen);
ORV_EXPORT ORV_Status ORVremoveChannelFromFrame(ORV_Frame *frame, ORV_Channel *channel);
ORV_EXPORT ORV_Status ORVinsertMetadataIntoChannel(ORV_Channel *channel, ORV_Metadata *metadata);
ORV_EXPORT ORV_Status ORVinsertMetadataDataIntoChannel(ORV_Channel *channel, uint32_t metadataId, uint8_t *data, uint32_t dataLen);

/* Deep copies. Ownership: the clone is the caller's (free with ORVfreeFrame,
 * ORVfreeChannel, ORVfreeMetadata). ORVcloneChannelNoMemcpy takes ownership of
 * `data` instead of copying the pixels. Returns: Ok; InvalidParameter; OutOfMemory. */
ORV_EXPORT ORV_Status ORVcloneFrame(ORV_Frame *frame, ORV_Frame **clone);
ORV_EXPORT ORV_Status ORVcloneChannel(ORV_Channel *channel, ORV_Channel **clone);
ORV_EXPORT ORV_Status ORVcloneChannelNoMemcpy(ORV_Channel *channel, ORV_Channel **clone, uint8_t *data);
ORV_EXPORT ORV_Status ORVcloneMetadata(ORV_Metadata *metadata, ORV_Metadata **clone);

/* Release everything the record owns and set the caller's variable to null.
 * Returns: Ok; InvalidParameter for a null address (and for a null frame). */
ORV_EXPORT ORV_Status ORVfreeFrame(ORV_Frame **frame);
ORV_EXPORT ORV_Status ORVfreeChannel(ORV_Channel **channel);
ORV_EXPORT ORV_Status ORVfreeMetadata(ORV_Metadata **metadata);

/* Channel arithmetic on UInt16 and SInt32 channels (modulo 2^32).
 * Returns: Ok; InvalidParameter; NotSupported for other formats; OutOfMemory. */
ORV_EXPORT ORV_Status ORVaddChannelInPlace(ORV_Channel *target, ORV_Channel *source);
ORV_EXPORT ORV_Status ORVsubtChannelInPlace(ORV_Channel *target, ORV_Channel *source);
ORV_EXPORT ORV_Status ORVsubtChannel(ORV_Channel *minuend, ORV_Channel *subtrahend, ORV_Channel **result);
ORV_EXPORT ORV_Status ORVdivideChannelByNumber(ORV_Channel *channel, uint32_t divisor, ORV_Channel **result);
ORV_EXPORT ORV_Status ORVthresholdInPlace(ORV_Channel *channel, int32_t threshold, bool absolute);
ORV_EXPORT ORV_Status ORVchangeDataFormat(ORV_Channel *channel, ORV_DataFormat dataFormat);
/* A new UInt8 gray channel (BT.601 luma) from an Rgb565 or Rgb24 channel.
 * Ownership: *result is the caller's (ORVfreeChannel). */
ORV_EXPORT ORV_Status ORVcolorToBw(ORV_Channel *channel, ORV_Channel **result);

ORV_EXTERN_C_END

#endif
