// Frame accessors: pick a channel (or a metadata record) out of a frame. The
// pointers handed out point into the frame and live as long as it does.
#include <velmarix/frame.h>

#include "support/guard.h"

namespace {

// Searches a frame's channel array by id and hands out the match's fields through output pointers,
// without copying the image data. The single-image getters share getChannel, which takes the first
// channel with the id, while the coordinate getter takes the last x, y and z channels and requires
// them to agree. Metadata is looked up in a channel the caller already holds. A missing channel or
// record gives InvalidParameter, the same status as a null argument.
ORV_Channel *firstChannel(const ORV_Frame *frame, ORV_ChannelId id) {
    for (uint32_t i = 0; i < frame->channelsLen; ++i) {
        ORV_Channel *channel = frame->channels[i];
        if (channel && channel->id == id) return channel;
    }
    return nullptr;
}

// Counts down from channelsLen and indexes with i - 1, because an unsigned index tested with >= 0
// would never end the loop. With channel ids X, Y, X a search for X returns index 2, where
// firstChannel returns index 0.
ORV_Channel *lastChannel(const ORV_Frame *frame, ORV_ChannelId id) {
    for (uint32_t i = frame->channelsLen; i > 0; --i) {
        ORV_Channel *channel = frame->channels[i - 1];
        if (channel && channel->id == id) return channel;
    }
    return nullptr;
}

// Must be asked before either search, since they index the channel array without testing it for
// null.
bool hasChannels(const ORV_Frame *frame) { return frame->channels && frame->channelsLen > 0; }

// The outputs are written only once a channel is found, so on an error the caller's variables keep
// their old values. Success does not promise a non-null data pointer: it is passed on as the
// channel holds it.
ORV_Status getChannel(ORV_ChannelId id, ORV_Frame *frame, uint8_t **data, ORV_DataFormat *dataFormat, ORV_Unit *unit,
                      uint16_t *xRes, uint16_t *yRes) {
    return orv::guard([&]() -> ORV_Status {
        if (!frame || !data || !dataFormat || !unit || !xRes || !yRes) return ORV_StatusInvalidParameter;
        if (!hasChannels(frame)) return ORV_StatusInvalidParameter;
        const ORV_Channel *channel = firstChannel(frame, id);
        if (!channel) return ORV_StatusInvalidParameter;
        *data = channel->data;
        *dataFormat = channel->dataFormat;
        *unit = channel->unit;
        *xRes = channel->xRes;
        *yRes = channel->yRes;
        return ORV_StatusOk;
    });
}

} // namespace

ORV_Status ORVgetDistances(ORV_Frame *frame, uint8_t **data, ORV_DataFormat *dataFormat, ORV_Unit *unit,
                           uint16_t *xRes, uint16_t *yRes) {
    return getChannel(ORV_ChannelIdDistance, frame, data, dataFormat, unit, xRes, yRes);
}

ORV_Status ORVgetAmplitudes(ORV_Frame *frame, uint8_t **data, ORV_DataFormat *dataFormat, ORV_Unit *unit,
                            uint16_t *xRes, uint16_t *yRes) {
    return getChannel(ORV_ChannelIdAmplitude, frame, data, dataFormat, unit, xRes, yRes);
}

ORV_Status ORVgetFlags(ORV_Frame *frame, uint8_t **data, ORV_DataFormat *dataFormat, ORV_Unit *unit, uint16_t *xRes,
                       uint16_t *yRes) {
    return getChannel(ORV_ChannelIdFlags, frame, data, dataFormat, unit, xRes, yRes);
}

ORV_Status ORVgetColors(ORV_Frame *frame, uint8_t **data, ORV_DataFormat *dataFormat, ORV_Unit *unit, uint16_t *xRes,
                        uint16_t *yRes) {
    return getChannel(ORV_ChannelIdColor, frame, data, dataFormat, unit, xRes, yRes);
}

// The three data pointers are written last, so they are set only when format, unit and both
// resolutions match. If x and y are 320 wide but z is 160, the format, unit and xRes outputs are
// set, while yRes and the pointers keep their old values.
ORV_Status ORVgetXYZcoordinates(ORV_Frame *frame, uint8_t **xData, uint8_t **yData, uint8_t **zData,
                                ORV_DataFormat *dataFormat, ORV_Unit *unit, uint16_t *xRes, uint16_t *yRes) {
    return orv::guard([&]() -> ORV_Status {
        if (!frame || !xData || !yData || !zData || !dataFormat || !unit || !xRes || !yRes)
            return ORV_StatusInvalidParameter;
        if (!hasChannels(frame)) return ORV_StatusInvalidParameter;
        // A frame may carry several coordinate sets; the newest (last) wins.
        const ORV_Channel *x = lastChannel(frame, ORV_ChannelIdX);
        const ORV_Channel *y = lastChannel(frame, ORV_ChannelIdY);
        const ORV_Channel *z = lastChannel(frame, ORV_ChannelIdZ);
        if (!x || !y || !z) return ORV_StatusInvalidParameter;
        // Each property is reported before it is compared, so a caller sees how
        // far the three channels agree.
        *dataFormat = x->dataFormat;
        if (y->dataFormat != x->dataFormat || z->dataFormat != x->dataFormat) return ORV_StatusInvalidParameter;
        *unit = x->unit;
        if (y->unit != x->unit || z->unit != x->unit) return ORV_StatusInvalidParameter;
        *xRes = x->xRes;
        if (y->xRes != x->xRes || z->xRes != x->xRes) return ORV_StatusInvalidParameter;
        *yRes = x->yRes;
        if (y->yRes != x->yRes || z->yRes != x->yRes) return ORV_StatusInvalidParameter;
        *xData = x->data;
        *yData = y->data;
        *zData = z->data;
        return ORV_StatusOk;
    });
}

// Returns the first record with the id, so a later duplicate is not reached. A record of length 0
// counts as found; the caller should go by dataLen before it reads through data.
ORV_Status ORVgetMetadata(ORV_Channel *channel, uint32_t metadataId, uint8_t **data, uint32_t *dataLen) {
    return orv::guard([&]() -> ORV_Status {
        if (!channel || !data || !dataLen) return ORV_StatusInvalidParameter;
        if (!channel->metadata) return ORV_StatusInvalidParameter;
        for (uint32_t i = 0; i < channel->metadataLen; ++i) {
            const ORV_Metadata *record = channel->metadata[i];
            if (record && record->id == metadataId) {
                *data = record->data;
                *dataLen = record->dataLen;
                return ORV_StatusOk;
            }
        }
        return ORV_StatusInvalidParameter;
    });
}
