// Frame ownership: inserting channels and metadata, removing channels, deep
// copies and release. Everything is malloc'ed so that clients free it with the
// matching ORVfree function and producers may hand in malloc'ed buffers.
#include <velmarix/frame.h>

#include "support/guard.h"
#include "support/malloc_ptr.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Appends one entry to a malloc'ed pointer array. On failure the old array and
// count stay as they were.
template <typename T, typename Count>
bool appendEntry(T **&array, Count &count, T *entry, uint32_t maxCount) {
    // A null array counts as empty whatever the stored count says, so a stale count can't make the
    // append write past a fresh allocation.
    const uint32_t n = array ? static_cast<uint32_t>(count) : 0u;
    // Refusing at the limit keeps the narrowing below exact: with 254 channels the new count is
    // 255 and still fits 8 bits, while a 256th entry would wrap the count to 0.
    if (n >= maxCount) return false;
    // The sum is done in size_t so that it can't wrap at 32 bits before the multiplication. For a
    // null array realloc acts as malloc.
    void *grown = std::realloc(array, (static_cast<size_t>(n) + 1) * sizeof(T *));
    // A failed realloc leaves the old block allocated, and `array` still points to it because the
    // result went into a separate variable first.
    if (!grown) return false;
    array = static_cast<T **>(grown);
    array[n] = entry;
    count = static_cast<Count>(n + 1);
    return true;
}

// Copy of `length` bytes; a missing or empty source gives null.
bool copyBytes(const uint8_t *source, uint32_t length, uint8_t **copy) {
    *copy = nullptr;
    // An empty source is a success with a null copy, so callers can tell it from a failed
    // allocation, which returns false.
    if (!source || length == 0) return true;
    *copy = static_cast<uint8_t *>(std::malloc(length));
    if (!*copy) return false;
    std::memcpy(*copy, source, length);
    return true;
}

// The channel count is 8 bits wide: a frame holds at most 255 channels.
constexpr uint32_t kMaxChannels = 255;
// With this limit n + 1 is at most 0xffffffff, so the 32-bit count can't wrap to 0.
constexpr uint32_t kMaxMetadata = 0xffffffffu;

// A null argument is an error, but a pointer to null is a success. That lets freeChannel run over
// arrays whose later slots were never filled. The data buffer goes first, since it is reached only
// through the record.
ORV_Status freeMetadata(ORV_Metadata **metadata) {
    if (!metadata) return ORV_StatusInvalidParameter;
    if (*metadata) {
        std::free((*metadata)->data);
        std::free(*metadata);
        *metadata = nullptr;
    }
    return ORV_StatusOk;
}

// Frees the pixels, each metadata record, the pointer array and then the channel itself, and
// clears the caller's pointer. It also handles a half-built channel from cloneChannel, whose unset
// pointers are null from calloc.
ORV_Status freeChannel(ORV_Channel **channel) {
    if (!channel) return ORV_StatusInvalidParameter;
    ORV_Channel *c = *channel;
    if (!c) return ORV_StatusOk;
    std::free(c->data);
    if (c->metadata) {
        for (uint32_t i = 0; i < c->metadataLen; ++i) freeMetadata(&c->metadata[i]);
        std::free(c->metadata);
    }
    std::free(c);
    *channel = nullptr;
    return ORV_StatusOk;
}

// Owners of a record under construction: whatever it holds so far is released
// with it unless it is handed on with release().
struct MetadataRelease {
    // `m` is a copy of the owner's pointer, so freeMetadata clears only this parameter.
    void operator()(ORV_Metadata *m) const noexcept { freeMetadata(&m); }
};
struct ChannelRelease {
    void operator()(ORV_Channel *c) const noexcept { freeChannel(&c); }
};
using MetadataOwner = std::unique_ptr<ORV_Metadata, MetadataRelease>;
using ChannelOwner = std::unique_ptr<ORV_Channel, ChannelRelease>;

// Deep copy of one record. `*clone` is cleared before anything can fail, so after an error it
// holds null and not a leftover pointer.
ORV_Status cloneMetadata(const ORV_Metadata *metadata, ORV_Metadata **clone) {
    if (!clone) return ORV_StatusInvalidParameter;
    *clone = nullptr;
    if (!metadata) return ORV_StatusInvalidParameter;
    // calloc rather than malloc: if a later step fails, the owner frees the record through
    // freeMetadata, which needs `data` to be null or a real allocation.
    MetadataOwner copy(static_cast<ORV_Metadata *>(std::calloc(1, sizeof(ORV_Metadata))));
    if (!copy) return ORV_StatusOutOfMemory;
    copy->id = metadata->id;
    copy->dataLen = metadata->dataLen;
    if (!copyBytes(metadata->data, metadata->dataLen, &copy->data)) return ORV_StatusOutOfMemory;
    *clone = copy.release();
    return ORV_StatusOk;
}

// Clones the channel; the clone's pixels are a copy, or `data` when ownData.
ORV_Status cloneChannel(const ORV_Channel *channel, ORV_Channel **clone, bool copyData, uint8_t *data) {
    if (!clone) return ORV_StatusInvalidParameter;
    *clone = nullptr;
    if (!channel) return ORV_StatusInvalidParameter;
    // Zeroed memory lets the owner release the channel at each early return below, however many
    // fields have been filled by then.
    ChannelOwner copy(static_cast<ORV_Channel *>(std::calloc(1, sizeof(ORV_Channel))));
    if (!copy) return ORV_StatusOutOfMemory;
    copy->id = channel->id;
    copy->xRes = channel->xRes;
    copy->yRes = channel->yRes;
    copy->dataFormat = channel->dataFormat;
    copy->unit = channel->unit;
    copy->integrationTime = channel->integrationTime;
    copy->modulationFrequency = channel->modulationFrequency;
    // The length comes from the source even when the caller supplies the pixels, so `data` has to
    // match the source's length.
    copy->dataLen = channel->dataLen;
    if (copyData && !copyBytes(channel->data, channel->dataLen, &copy->data)) return ORV_StatusOutOfMemory;
    // A null array counts as no records, whatever its length field says.
    const uint32_t records = channel->metadata ? channel->metadataLen : 0u;
    if (records > 0) {
        copy->metadata = static_cast<ORV_Metadata **>(std::calloc(records, sizeof(ORV_Metadata *)));
        if (!copy->metadata) return ORV_StatusOutOfMemory;
        // The length is set before the loop so that a failure releases the records cloned so far.
        // With 3 records and a failure at index 1, entry 0 is freed and entries 1 and 2 are null
        // and skipped.
        copy->metadataLen = records;
        for (uint32_t i = 0; i < records; ++i) {
            // A null entry in the source makes cloneMetadata return InvalidParameter, which fails
            // the whole clone.
            const ORV_Status status = cloneMetadata(channel->metadata[i], &copy->metadata[i]);
            // The caller keeps `data` when it was handed in: the clone has not taken it yet.
            if (status != ORV_StatusOk) return status;
        }
    }
    // Only now, when nothing can fail any more, does the clone take `data`.
    if (!copyData) copy->data = data;
    *clone = copy.release();
    return ORV_StatusOk;
}

} // namespace

// Stores the pointer without copying. On success the frame owns the channel and ORVfreeFrame will
// free it; on failure it is still the caller's. A full frame is reported as OutOfMemory too, since
// appendEntry has one failure result.
ORV_Status ORVinsertChannelIntoFrame(ORV_Frame *frame, ORV_Channel *channel) {
    return orv::guard([&]() -> ORV_Status {
        if (!frame || !channel) return ORV_StatusInvalidParameter;
        return appendEntry(frame->channels, frame->channelsLen, channel, kMaxChannels) ? ORV_StatusOk
                                                                                        : ORV_StatusOutOfMemory;
    });
}

// Builds the channel around the given buffer without copying it. After success the buffer is
// released with the channel through free, so it must come from malloc.
ORV_Status ORVinsertChannelDataIntoFrame(ORV_Frame *frame, ORV_ChannelId id, uint16_t xRes, uint16_t yRes,
                                         ORV_DataFormat dataFormat, ORV_Unit unit, uint32_t integrationTime,
                                         uint32_t modulationFrequency, uint8_t *data, uint32_t dataLen) {
    return orv::guard([&]() -> ORV_Status {
        if (!frame) return ORV_StatusInvalidParameter;
        // `data` stays the caller's until the channel is in the frame.
        orv::MallocPtr<ORV_Channel> channel(static_cast<ORV_Channel *>(std::calloc(1, sizeof(ORV_Channel))));
        if (!channel) return ORV_StatusOutOfMemory;
        channel->id = id;
        channel->xRes = xRes;
        channel->yRes = yRes;
        channel->dataFormat = dataFormat;
        channel->unit = unit;
        channel->integrationTime = integrationTime;
        channel->modulationFrequency = modulationFrequency;
        channel->data = data;
        channel->dataLen = dataLen;
        if (!appendEntry(frame->channels, frame->channelsLen, channel.get(), kMaxChannels))
            return ORV_StatusOutOfMemory;
        // The frame's array now holds this pointer; without the release the owner would free a
        // channel that is still listed.
        channel.release();
        return ORV_StatusOk;
    });
}

// Unlists the channel and also frees it, so the caller's pointer is dangling after a successful
// removal. It counts the entries to keep, copies them in order to a new array, and only then
// changes the frame.
ORV_Status ORVremoveChannelFromFrame(ORV_Frame *frame, ORV_Channel *channel) {
    return orv::guard([&]() -> ORV_Status {
        if (!frame || !channel || !frame->channels) return ORV_StatusInvalidParameter;
        uint32_t kept = 0;
        // Counting first gives the exact size of the new array. For the list A, B, A and channel
        // A, `kept` is 1 and both A entries go.
        for (uint32_t i = 0; i < frame->channelsLen; ++i)
            if (frame->channels[i] != channel) ++kept;
        if (kept == frame->channelsLen) return ORV_StatusOk; // not in this frame
        // Stays null when the last channel goes, so an emptied frame has a null array and a length
        // of 0.
        ORV_Channel **remaining = nullptr;
        if (kept > 0) {
            remaining = static_cast<ORV_Channel **>(std::malloc(kept * sizeof(ORV_Channel *)));
            // Nothing has been changed yet, so on this failure the frame still lists the channel
            // and the channel is still allocated.
            if (!remaining) return ORV_StatusOutOfMemory;
            uint32_t at = 0;
            for (uint32_t i = 0; i < frame->channelsLen; ++i)
                if (frame->channels[i] != channel) remaining[at++] = frame->channels[i];
        }
        std::free(frame->channels);
        frame->channels = remaining;
        frame->channelsLen = static_cast<uint8_t>(kept);
        // Listed more than once or not, the channel is one allocation.
        freeChannel(&channel);
        return ORV_StatusOk;
    });
}

// Ownership works as in ORVinsertChannelIntoFrame: the channel takes the record on success, and
// the caller keeps it otherwise.
ORV_Status ORVinsertMetadataIntoChannel(ORV_Channel *channel, ORV_Metadata *metadata) {
    return orv::guard([&]() -> ORV_Status {
        if (!channel || !metadata) return ORV_StatusInvalidParameter;
        return appendEntry(channel->metadata, channel->metadataLen, metadata, kMaxMetadata) ? ORV_StatusOk
                                                                                           : ORV_StatusOutOfMemory;
    });
}

// The buffer is adopted, not copied, and is later freed with the record, so it must come from
// malloc.
ORV_Status ORVinsertMetadataDataIntoChannel(ORV_Channel *channel, uint32_t metadataId, uint8_t *data,
                                            uint32_t dataLen) {
    return orv::guard([&]() -> ORV_Status {
        if (!channel) return ORV_StatusInvalidParameter;
        // `data` stays the caller's until the record is in the channel.
        orv::MallocPtr<ORV_Metadata> record(static_cast<ORV_Metadata *>(std::calloc(1, sizeof(ORV_Metadata))));
        if (!record) return ORV_StatusOutOfMemory;
        record->id = metadataId;
        record->data = data;
        record->dataLen = dataLen;
        if (!appendEntry(channel->metadata, channel->metadataLen, record.get(), kMaxMetadata))
            return ORV_StatusOutOfMemory;
        record.release();
        return ORV_StatusOk;
    });
}

// Deep copy down to pixels and metadata, so the clone and the source can be freed in either order.
// If any channel fails to clone, the partial frame is released and `*clone` remains null.
ORV_Status ORVcloneFrame(ORV_Frame *frame, ORV_Frame **clone) {
    return orv::guard([&]() -> ORV_Status {
        if (!clone) return ORV_StatusInvalidParameter;
        *clone = nullptr;
        if (!frame) return ORV_StatusInvalidParameter;
        struct FrameRelease {
            void operator()(ORV_Frame *f) const noexcept { ORVfreeFrame(&f); }
        };
        std::unique_ptr<ORV_Frame, FrameRelease> copy(static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame))));
        if (!copy) return ORV_StatusOutOfMemory;
        copy->firmwareVersionMajor = frame->firmwareVersionMajor;
        copy->firmwareVersionMinor = frame->firmwareVersionMinor;
        copy->firmwareVersionPatch = frame->firmwareVersionPatch;
        copy->temperature1 = frame->temperature1;
        copy->temperature2 = frame->temperature2;
        copy->temperature3 = frame->temperature3;
        copy->frameCounter = frame->frameCounter;
        copy->timeStamp = frame->timeStamp;
        copy->sequenceCounter = frame->sequenceCounter;
        const uint32_t channels = frame->channels ? frame->channelsLen : 0u;
        if (channels > 0) {
            copy->channels = static_cast<ORV_Channel **>(std::calloc(channels, sizeof(ORV_Channel *)));
            if (!copy->channels) return ORV_StatusOutOfMemory;
            // Set before the loop so that ORVfreeFrame reaches the channels already cloned; slots
            // not yet filled are null and freeChannel accepts them.
            copy->channelsLen = static_cast<uint8_t>(channels);
            for (uint32_t i = 0; i < channels; ++i) {
                const ORV_Status status = cloneChannel(frame->channels[i], &copy->channels[i], true, nullptr);
                if (status != ORV_StatusOk) return status;
            }
        }
        *clone = copy.release();
        return ORV_StatusOk;
    });
}

ORV_Status ORVcloneChannel(ORV_Channel *channel, ORV_Channel **clone) {
    return orv::guard([&] { return cloneChannel(channel, clone, true, nullptr); });
}

// Metadata is still copied deeply; only the pixels are replaced by `data`, which the clone frees
// later. On failure `data` remains the caller's.
ORV_Status ORVcloneChannelNoMemcpy(ORV_Channel *channel, ORV_Channel **clone, uint8_t *data) {
    return orv::guard([&] { return cloneChannel(channel, clone, false, data); });
}

ORV_Status ORVcloneMetadata(ORV_Metadata *metadata, ORV_Metadata **clone) {
    return orv::guard([&] { return cloneMetadata(metadata, clone); });
}

// Unlike the channel and metadata versions, a pointer to null is InvalidParameter here, so a
// second call on the same variable returns an error.
ORV_Status ORVfreeFrame(ORV_Frame **frame) {
    return orv::guard([&]() -> ORV_Status {
        if (!frame || !*frame) return ORV_StatusInvalidParameter;
        ORV_Frame *f = *frame;
        if (f->channels) {
            for (uint32_t i = 0; i < f->channelsLen; ++i) freeChannel(&f->channels[i]);
            std::free(f->channels);
        }
        std::free(f);
        *frame = nullptr;
        return ORV_StatusOk;
    });
}

ORV_Status ORVfreeChannel(ORV_Channel **channel) {
    return orv::guard([&] { return freeChannel(channel); });
}

ORV_Status ORVfreeMetadata(ORV_Metadata **metadata) {
    return orv::guard([&] { return freeMetadata(metadata); });
}
