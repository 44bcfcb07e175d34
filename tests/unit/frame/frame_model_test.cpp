// Frame model: accessors (first/last rules), editing, cloning and release.
#include <velmarix/frame.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The buffer comes from malloc because a successful insert hands it to the channel, which later
// frees it. If an insert is refused, the caller still has to free it.
uint8_t *bytes(std::initializer_list<uint8_t> values) {
    auto *data = static_cast<uint8_t *>(std::malloc(values.size()));
    std::memcpy(data, values.begin(), values.size());
    return data;
}

// All zero: no channel array, a count of 0 and every header field 0.
ORV_Frame *emptyFrame() { return static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame))); }

// Adds a channel with two bytes of data, the first being `tag`.
ORV_Channel *addChannel(ORV_Frame *frame, ORV_ChannelId id, uint8_t tag, uint16_t xRes = 1, uint16_t yRes = 1,
                        ORV_DataFormat format = ORV_DataFormatUInt16, ORV_Unit unit = ORV_UnitMillimeter) {
    // The two bytes stay the same whatever the resolution, so a channel declared as 4 x 3 does not
    // hold 4 x 3 elements. Tests may read only data[0] and data[1]. The integration time of 1000
    // and the frequency of 20000000 are checked again by the clone test.
    EXPECT_EQ(ORVinsertChannelDataIntoFrame(frame, id, xRes, yRes, format, unit, 1000, 20000000, bytes({tag, 0}), 2),
              ORV_StatusOk);
    // Inserting appends, so the new channel is the last one. The frame owns it; callers only
    // borrow the pointer.
    return frame->channels[frame->channelsLen - 1];
}

// Passes the address of a local copy, since ORVfreeFrame clears the pointer it is given. The
// frame's channels, with their data and metadata, go with it.
struct FrameDeleter {
    void operator()(ORV_Frame *frame) const { ORVfreeFrame(&frame); }
};
using FramePtr = std::unique_ptr<ORV_Frame, FrameDeleter>;

TEST(FrameAccess, SingleChannelAccessorsTakeTheFirstOfTheirKind) {
    FramePtr frame(emptyFrame());
    addChannel(frame.get(), ORV_ChannelIdDistance, 1, 4, 3);
    addChannel(frame.get(), ORV_ChannelIdAmplitude, 2);
    // A second distance channel with another tag: an accessor that took the last match would
    // return 3 instead of 1.
    addChannel(frame.get(), ORV_ChannelIdDistance, 3);
    addChannel(frame.get(), ORV_ChannelIdFlags, 4);
    addChannel(frame.get(), ORV_ChannelIdColor, 5, 1, 1, ORV_DataFormatRgb24, ORV_UnitUnitLess);
    using Accessor = ORV_Status (*)(ORV_Frame *, uint8_t **, ORV_DataFormat *, ORV_Unit *, uint16_t *, uint16_t *);
    // The four accessors share one signature, so a function pointer and the expected tag describe
    // a case.
    struct Case {
        Accessor get;
        uint8_t tag;
    };
    for (const Case c : {Case{ORVgetDistances, 1}, Case{ORVgetAmplitudes, 2}, Case{ORVgetFlags, 4},
                         Case{ORVgetColors, 5}}) {
        uint8_t *data = nullptr;
        // Start values that differ from the expected results, so an output the accessor does not
        // write shows up as a failure.
        ORV_DataFormat format = 0;
        ORV_Unit unit = -1;
        uint16_t x = 0, y = 0;
        ASSERT_EQ(c.get(frame.get(), &data, &format, &unit, &x, &y), ORV_StatusOk);
        EXPECT_EQ(data[0], c.tag);
        // Only the first distance channel has a resolution of its own, 4 x 3, so only there do the
        // sizes tell it apart from the others.
        if (c.tag == 1) {
            EXPECT_EQ(format, ORV_DataFormatUInt16);
            EXPECT_EQ(unit, ORV_UnitMillimeter);
            EXPECT_EQ(x, 4);
            EXPECT_EQ(y, 3);
        }
    }
}

// An empty frame, a kind that is not present, a null output pointer and a null frame all give the
// same status, so a caller cannot tell a missing channel from a bad argument.
TEST(FrameAccess, AccessorFailures) {
    uint8_t *data = nullptr;
    ORV_DataFormat format = 0;
    ORV_Unit unit = 0;
    uint16_t x = 0, y = 0;
    FramePtr frame(emptyFrame());
    EXPECT_EQ(ORVgetDistances(frame.get(), &data, &format, &unit, &x, &y), ORV_StatusInvalidParameter); // no channels
    addChannel(frame.get(), ORV_ChannelIdDistance, 1);
    EXPECT_EQ(ORVgetColors(frame.get(), &data, &format, &unit, &x, &y), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVgetDistances(frame.get(), &data, &format, &unit, nullptr, &y), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVgetDistances(nullptr, &data, &format, &unit, &x, &y), ORV_StatusInvalidParameter);
}

TEST(FrameAccess, CoordinatesUseTheLastChannelOfEachAxis) {
    FramePtr frame(emptyFrame());
    addChannel(frame.get(), ORV_ChannelIdX, 1);
    addChannel(frame.get(), ORV_ChannelIdY, 2);
    addChannel(frame.get(), ORV_ChannelIdZ, 3);
    // The second X replaces the first one, tag 4 instead of 1. This is the opposite of the
    // single-channel accessors, which keep the first match.
    addChannel(frame.get(), ORV_ChannelIdX, 4);
    uint8_t *xd = nullptr, *yd = nullptr, *zd = nullptr;
    ORV_DataFormat format = 0;
    ORV_Unit unit = 0;
    uint16_t x = 0, y = 0;
    ASSERT_EQ(ORVgetXYZcoordinates(frame.get(), &xd, &yd, &zd, &format, &unit, &x, &y), ORV_StatusOk);
    EXPECT_EQ(xd[0], 4);
    EXPECT_EQ(yd[0], 2);
    EXPECT_EQ(zd[0], 3);
}

// On a mismatch the properties up to and including the differing one are
// written from the X channel; the later ones are left alone.
TEST(FrameAccess, CoordinateMismatchWritesThePropertiesCheckedSoFar) {
    struct Case {
        const char *what;
        uint16_t yRes;
        ORV_DataFormat format;
        ORV_Unit unit;
        // Which outputs are expected to change before the function gives up. The order is format,
        // unit, xRes, yRes; the format has no flag because it is written in each case.
        bool unitWritten, xResWritten, yResWritten;
    };
    // Each row changes one property of the Y channel. For the unit row, the format passes, the
    // unit is written and then found to differ, so neither resolution is touched.
    const Case cases[] = {
        {"format", 2, ORV_DataFormatFloat32, ORV_UnitMillimeter, false, false, false},
        {"unit", 2, ORV_DataFormatUInt16, ORV_UnitMeter, true, false, false},
        {"yRes", 5, ORV_DataFormatUInt16, ORV_UnitMillimeter, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FramePtr frame(emptyFrame());
        addChannel(frame.get(), ORV_ChannelIdX, 1, 3, 2);
        // X and Z are alike, both 3 x 2 in millimeters, so Y alone causes the mismatch.
        addChannel(frame.get(), ORV_ChannelIdY, 2, 3, c.yRes, c.format, c.unit);
        addChannel(frame.get(), ORV_ChannelIdZ, 3, 3, 2);
        uint8_t *xd = nullptr, *yd = nullptr, *zd = nullptr;
        // Values that none of the channels has, which makes an untouched output recognizable
        // afterwards.
        ORV_DataFormat format = -1;
        ORV_Unit unit = -1;
        uint16_t x = 0xffff, y = 0xffff;
        EXPECT_EQ(ORVgetXYZcoordinates(frame.get(), &xd, &yd, &zd, &format, &unit, &x, &y),
                  ORV_StatusInvalidParameter);
        EXPECT_EQ(format, ORV_DataFormatUInt16);
        // The value is X's millimeters even in the row where Y has meters.
        EXPECT_EQ(unit, c.unitWritten ? ORV_UnitMillimeter : -1);
        EXPECT_EQ(x, c.xResWritten ? 3 : 0xffff);
        EXPECT_EQ(y, c.yResWritten ? 2 : 0xffff);
        // The data pointers are not handed out on a mismatch, unlike the properties.
        EXPECT_EQ(xd, nullptr);
    }

    FramePtr missingZ(emptyFrame());
    addChannel(missingZ.get(), ORV_ChannelIdX, 1);
    addChannel(missingZ.get(), ORV_ChannelIdY, 2);
    uint8_t *d = nullptr;
    ORV_DataFormat format = 0;
    ORV_Unit unit = 0;
    uint16_t x = 0, y = 0;
    // With one axis missing there is nothing to return. One variable can stand for all three data
    // outputs because the call is expected to fail.
    EXPECT_EQ(ORVgetXYZcoordinates(missingZ.get(), &d, &d, &d, &format, &unit, &x, &y), ORV_StatusInvalidParameter);
}

TEST(FrameMetadata, FirstRecordWithTheIdAndMissingIds) {
    FramePtr frame(emptyFrame());
    ORV_Channel *channel = addChannel(frame.get(), ORV_ChannelIdDistance, 1);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(ORVgetMetadata(channel, ORV_MetadataIdLeadingLine, &data, &len), ORV_StatusInvalidParameter);
    ASSERT_EQ(ORVinsertMetadataDataIntoChannel(channel, ORV_MetadataIdLeadingLine, bytes({7, 8, 9}), 3), ORV_StatusOk);
    // A second record with the same id is accepted and kept. Lookups return the earlier one, so
    // the length below is 3 and the first byte 7.
    ASSERT_EQ(ORVinsertMetadataDataIntoChannel(channel, ORV_MetadataIdLeadingLine, bytes({1}), 1), ORV_StatusOk);
    // A record without data, null with length 0, can be inserted as well. From then on it belongs
    // to the channel and is not freed here.
    auto *record = static_cast<ORV_Metadata *>(std::calloc(1, sizeof(ORV_Metadata)));
    record->id = ORV_MetadataIdTrailingBlock;
    ASSERT_EQ(ORVinsertMetadataIntoChannel(channel, record), ORV_StatusOk);
    // Both records with the same id are counted, and the empty one too.
    EXPECT_EQ(channel->metadataLen, 3u);
    ASSERT_EQ(ORVgetMetadata(channel, ORV_MetadataIdLeadingLine, &data, &len), ORV_StatusOk);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(data[0], 7);
    EXPECT_EQ(ORVgetMetadata(channel, ORV_MetadataIdTrailingLine, &data, &len), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVinsertMetadataIntoChannel(channel, nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVinsertMetadataDataIntoChannel(nullptr, 1, nullptr, 0), ORV_StatusInvalidParameter);
}

TEST(FrameClone, CloneIsDeepAndOutlivesTheSource) {
    // A plain pointer and not a FramePtr, because the test frees the source halfway through and
    // then goes on using the clone.
    ORV_Frame *source = emptyFrame();
    source->firmwareVersionMajor = 3;
    source->temperature2 = 41.5f;
    source->frameCounter = 99;
    source->timeStamp = 123456;
    source->sequenceCounter = 7;
    addChannel(source, ORV_ChannelIdDistance, 1);
    ORV_Channel *amplitude = addChannel(source, ORV_ChannelIdAmplitude, 2);
    addChannel(source, ORV_ChannelIdFlags, 3);
    // The records hang on the middle channel, so a clone that attached them to the wrong channel
    // would fail the check at index 1.
    ORVinsertMetadataDataIntoChannel(amplitude, ORV_MetadataIdTrailingLine, bytes({5, 6}), 2);
    ORVinsertMetadataDataIntoChannel(amplitude, ORV_MetadataIdTrailingLine2, bytes({7}), 1);

    ORV_Frame *clone = nullptr;
    ASSERT_EQ(ORVcloneFrame(source, &clone), ORV_StatusOk);
    ASSERT_EQ(clone->channelsLen, 3);
    EXPECT_EQ(clone->firmwareVersionMajor, 3);
    EXPECT_EQ(clone->temperature2, 41.5f);
    EXPECT_EQ(clone->frameCounter, 99u);
    EXPECT_EQ(clone->timeStamp, 123456u);
    EXPECT_EQ(clone->sequenceCounter, 7);
    // Different addresses at every level, from the channel array through channels and data to the
    // metadata, with equal contents: nothing is shared that both frames would later free.
    EXPECT_NE(clone->channels, source->channels);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(clone->channels[i], source->channels[i]);
        EXPECT_NE(clone->channels[i]->data, source->channels[i]->data);
        EXPECT_EQ(clone->channels[i]->data[0], source->channels[i]->data[0]);
        EXPECT_EQ(clone->channels[i]->integrationTime, 1000u);
        EXPECT_EQ(clone->channels[i]->modulationFrequency, 20000000u);
    }
    // Channels keep their order, so index 1 is the amplitude channel again.
    ORV_Channel *clonedAmplitude = clone->channels[1];
    ASSERT_EQ(clonedAmplitude->metadataLen, 2u);
    EXPECT_NE(clonedAmplitude->metadata[0], amplitude->metadata[0]);
    EXPECT_NE(clonedAmplitude->metadata[0]->data, amplitude->metadata[0]->data);

    // From here on, amplitude points to freed memory; only pointers taken from the clone may be
    // used.
    ASSERT_EQ(ORVfreeFrame(&source), ORV_StatusOk);
    EXPECT_EQ(source, nullptr);
    // Everything the clone owns is still readable (use-after-free shows under ASan).
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(ORVgetMetadata(clonedAmplitude, ORV_MetadataIdTrailingLine2, &data, &len), ORV_StatusOk);
    EXPECT_EQ(data[0], 7);
    EXPECT_EQ(clone->channels[2]->data[0], 3);
    ORVfreeFrame(&clone);
}

TEST(FrameClone, ChannelWithoutCopyTakesTheGivenPixels) {
    FramePtr frame(emptyFrame());
    ORV_Channel *channel = addChannel(frame.get(), ORV_ChannelIdDistance, 1, 1, 1);
    ORVinsertMetadataDataIntoChannel(channel, ORV_MetadataIdLeadingLine, bytes({4}), 1);
    // The buffer becomes the clone's own data. It must hold at least the source's dataLen, 2 bytes
    // here, because the clone takes over that length without being told the size of the buffer.
    uint8_t *pixels = bytes({9, 9});
    ORV_Channel *clone = nullptr;
    ASSERT_EQ(ORVcloneChannelNoMemcpy(channel, &clone, pixels), ORV_StatusOk);
    EXPECT_EQ(clone->data, pixels);
    EXPECT_EQ(clone->dataLen, 2u);
    // Only the pixel copy is left out; the metadata are still cloned.
    EXPECT_EQ(clone->metadataLen, 1u);
    ASSERT_EQ(ORVfreeChannel(&clone), ORV_StatusOk); // frees `pixels`
    EXPECT_EQ(clone, nullptr);

    // A cloned record belongs to no channel, so the caller has to free it.
    ORV_Metadata *record = nullptr;
    ASSERT_EQ(ORVcloneMetadata(channel->metadata[0], &record), ORV_StatusOk);
    EXPECT_EQ(record->data[0], 4);
    ASSERT_EQ(ORVfreeMetadata(&record), ORV_StatusOk);
    EXPECT_EQ(record, nullptr);

    // Starts non-null to prove that a refused clone clears the output.
    ORV_Frame *out = reinterpret_cast<ORV_Frame *>(1);
    EXPECT_EQ(ORVcloneFrame(nullptr, &out), ORV_StatusInvalidParameter);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ORVcloneChannel(channel, nullptr), ORV_StatusInvalidParameter);
}

TEST(FrameEdit, RemoveKeepsTheOrderOfTheRest) {
    FramePtr frame(emptyFrame());
    addChannel(frame.get(), ORV_ChannelIdDistance, 1);
    ORV_Channel *amplitude = addChannel(frame.get(), ORV_ChannelIdAmplitude, 2);
    addChannel(frame.get(), ORV_ChannelIdFlags, 3);

    ORV_Frame *other = emptyFrame();
    ORV_Channel *stranger = addChannel(other, ORV_ChannelIdColor, 9);
    // The channel is looked up by its address. One that belongs to another frame is not found,
    // which counts as success and leaves the count at 3.
    EXPECT_EQ(ORVremoveChannelFromFrame(frame.get(), stranger), ORV_StatusOk); // not ours: unchanged
    EXPECT_EQ(frame->channelsLen, 3);
    ORVfreeFrame(&other);

    ASSERT_EQ(ORVremoveChannelFromFrame(frame.get(), amplitude), ORV_StatusOk);
    ASSERT_EQ(frame->channelsLen, 2);
    // The channels behind the removed one move up: tags 1, 2, 3 become 1, 3.
    EXPECT_EQ(frame->channels[0]->data[0], 1);
    EXPECT_EQ(frame->channels[1]->data[0], 3);
    ASSERT_EQ(ORVremoveChannelFromFrame(frame.get(), frame->channels[0]), ORV_StatusOk);
    // Index 0 again, because the first removal moved the remaining channel to the front.
    ASSERT_EQ(ORVremoveChannelFromFrame(frame.get(), frame->channels[0]), ORV_StatusOk);
    EXPECT_EQ(frame->channelsLen, 0);
    // A frame left without channels takes new ones as usual.
    addChannel(frame.get(), ORV_ChannelIdDistance, 5);
    EXPECT_EQ(frame->channelsLen, 1);

    FramePtr bare(emptyFrame());
    // A frame that never had a channel has a null array, and this is an error, while an unknown
    // channel in a filled frame is not.
    EXPECT_EQ(ORVremoveChannelFromFrame(bare.get(), stranger), ORV_StatusInvalidParameter); // no channel array
    EXPECT_EQ(ORVremoveChannelFromFrame(frame.get(), nullptr), ORV_StatusInvalidParameter);
}

// The channel count is eight bits: the 256th channel is refused and stays the
// caller's instead of wrapping the count to zero.
TEST(FrameEdit, AFrameHoldsAtMost255Channels) {
    FramePtr frame(emptyFrame());
    // The tags run from 0 to 254 and match the index, so the last channel can be recognized
    // afterwards.
    for (int i = 0; i < 255; ++i) addChannel(frame.get(), ORV_ChannelIdDistance, static_cast<uint8_t>(i));
    uint8_t *data = bytes({1, 2});
    EXPECT_EQ(ORVinsertChannelDataIntoFrame(frame.get(), ORV_ChannelIdFlags, 1, 1, ORV_DataFormatUInt16, 0, 0, 0,
                                            data, 2),
              ORV_StatusOutOfMemory);
    // The refused insert did not take the buffer. Without this call it would leak, and had the
    // library freed it, this would be a double free.
    std::free(data);
    auto *channel = static_cast<ORV_Channel *>(std::calloc(1, sizeof(ORV_Channel)));
    // Inserting a finished channel obeys the same limit as inserting raw data, and here too the
    // caller keeps what was refused.
    EXPECT_EQ(ORVinsertChannelIntoFrame(frame.get(), channel), ORV_StatusOutOfMemory);
    EXPECT_EQ(ORVfreeChannel(&channel), ORV_StatusOk);
    EXPECT_EQ(frame->channelsLen, 255);
    // The refusals did not disturb the channel in the last slot.
    EXPECT_EQ(frame->channels[254]->data[0], 254);
}

// A null address is refused by all three functions. A valid address holding null differs: for a
// frame it is an error, for a channel or a metadata record it succeeds and does nothing. The first
// call clears the pointer, so freeing a frame twice through the same variable ends in an error
// status and not in a double free.
TEST(FrameFree, NullRules) {
    ORV_Frame *frame = emptyFrame();
    ASSERT_EQ(ORVfreeFrame(&frame), ORV_StatusOk);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(ORVfreeFrame(&frame), ORV_StatusInvalidParameter); // second call: null frame
    EXPECT_EQ(ORVfreeFrame(nullptr), ORV_StatusInvalidParameter);
    ORV_Channel *channel = nullptr;
    EXPECT_EQ(ORVfreeChannel(&channel), ORV_StatusOk);
    EXPECT_EQ(ORVfreeChannel(nullptr), ORV_StatusInvalidParameter);
    ORV_Metadata *record = nullptr;
    EXPECT_EQ(ORVfreeMetadata(&record), ORV_StatusOk);
    EXPECT_EQ(ORVfreeMetadata(nullptr), ORV_StatusInvalidParameter);
}

} // namespace
