// Lens records from flash: the geometric lens model's length, version,
// presence flags and transform offsets; the color intrinsics record; the
// readers and the copy for clients on a handle with a fake flash.
#include "lens_fakes.h"

#include "lens/lens_records.h"

#include <gtest/gtest.h>

using namespace orv;

using namespace lenstest;

namespace {

// The pinhole arrays hold fx, fy, cx, cy and the distortion arrays k1 to k6, then p1, p2, the
// order in which putSet writes them. The values of set 0 all differ, so a field read from a
// neighbour's place fails the comparison.
const float kPinhole0[4] = {100.5f, 101.5f, 80.25f, 60.75f};
const float kDist0[8] = {-0.1f, 0.02f, -0.003f, 0.4f, 0.5f, 0.6f, 0.007f, -0.008f};
const float kPinhole1[4] = {550.0f, 551.0f, 319.5f, 239.5f};
const float kDist1[8] = {-0.08f, 0.01f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0005f, -0.0003f};

// Writes a 3 x 4 transform whose element (row, col) is base + row * 4 + col.
void putTransform(Bytes &r, size_t at, float base) {
    for (int i = 0; i < 12; ++i) putLeFloat(r, at + 4 * i, base + float(i));
}

// The fourth column of the stored matrix is the translation, the other three are the rotation, row
// by row. With base 100 the translation is 103, 107, 111 and the rotation skips those numbers.
void expectTransform(const ORV_ExtrinsicData &t, float base) {
    const float rotation[9] = {base + 0, base + 1, base + 2, base + 4, base + 5, base + 6, base + 8, base + 9,
                               base + 10};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t.rotation[i], rotation[i]) << i;
    EXPECT_EQ(t.translation[0], base + 3);
    EXPECT_EQ(t.translation[1], base + 7);
    EXPECT_EQ(t.translation[2], base + 11);
}

TEST(LensGeomModel, LengthTagsAndVersionAreChecked) {
    struct Case {
        const char *name;
        Bytes record;
        ORV_Status expected;
    };
    Bytes wrongTag = geomRecord(0x01);
    wrongTag[2] ^= 1;
    // A wrong length and a wrong tag share one status, a wrong version has its own. With 5 bytes
    // geomRecord has no room for the version word, and the status expected is the one for length.
    const Case cases[] = {
        {"exact 356", geomRecord(0x01), ORV_StatusOk},
        {"355 bytes", geomRecord(0x01, 1, 355), -32757},
        {"357 bytes", geomRecord(0x01, 1, 357), -32757},
        {"5 bytes", geomRecord(0x01, 1, 5), -32757},
        {"empty", Bytes{}, -32757},
        {"second tag word wrong", wrongTag, -32757},
        {"version 2", geomRecord(0x01, 2), ORV_StatusInvalidVersion},
        // The version is looked at before the length.
        {"version 0, short", geomRecord(0x01, 0, 100), ORV_StatusInvalidVersion},
    };
    for (const Case &c : cases) {
        GeomModel model;
        EXPECT_EQ(orvParseGeomModel(c.record, &model), c.expected) << c.name;
    }
}

TEST(LensGeomModel, SetsAreReadWithTagsAndAllCoefficients) {
    // Bits 0 and 1 of the flags announce the intrinsic sets, bits 4 and 5 the transforms; 0x03
    // therefore means both sets and no transform.
    Bytes r = geomRecord(0x03);
    putSet(r, 0, 160, 120, kPinhole0, kDist0, 0x0D01);
    putSet(r, 1, 640, 480, kPinhole1, kDist1, 0x0C01);
    GeomModel m;
    ASSERT_EQ(orvParseGeomModel(r, &m), ORV_StatusOk);
    ASSERT_TRUE(m.hasIntrinsic[0] && m.hasIntrinsic[1]);
    EXPECT_FALSE(m.hasExtrinsic[0] || m.hasExtrinsic[1]);
    const ORV_IntrinsicData &a = m.intrinsic[0];
    EXPECT_EQ(a.xRes, 160);
    EXPECT_EQ(a.yRes, 120);
    EXPECT_EQ(a.tag, 0x0D01);
    EXPECT_EQ(a.fx, kPinhole0[0]);
    EXPECT_EQ(a.cy, kPinhole0[3]);
    const float got[8] = {a.k1, a.k2, a.k3, a.k4, a.k5, a.k6, a.p1, a.p2};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], kDist0[i]) << i;
    EXPECT_EQ(m.intrinsic[1].xRes, 640);
    EXPECT_EQ(m.intrinsic[1].tag, 0x0C01);
    EXPECT_EQ(m.intrinsic[1].fy, kPinhole1[1]);
    EXPECT_EQ(m.intrinsic[1].p2, kDist1[7]);
}

// The first transform present starts at 40 when there is no set, at 128 after set 0 alone and at
// 160 once set 1 is present, even without set 0. A second one follows 48 bytes later. An absent
// transform takes no room, so with flags 0x21 transform 1 moves up to 128.
TEST(LensGeomModel, TransformsFollowTheLastSetPresent) {
    struct Case {
        uint16_t flags;
        size_t offset0; // where transform 0 lies, 0 = absent
        size_t offset1;
    };
    const Case cases[] = {
        {0x11, 128, 0},   // set 0, transform 0
        {0x30, 40, 88},   // both transforms, no set
        {0x22, 0, 160},   // set 1, transform 1
        {0x33, 160, 208}, // everything
        {0x21, 0, 128},   // set 0, transform 1 only
    };
    for (const Case &c : cases) {
        Bytes r = geomRecord(c.flags);
        if (c.offset0) putTransform(r, c.offset0, 100.0f);
        if (c.offset1) putTransform(r, c.offset1, 200.0f);
        GeomModel m;
        ASSERT_EQ(orvParseGeomModel(r, &m), ORV_StatusOk) << c.flags;
        EXPECT_EQ(m.hasExtrinsic[0], c.offset0 != 0) << c.flags;
        EXPECT_EQ(m.hasExtrinsic[1], c.offset1 != 0) << c.flags;
        SCOPED_TRACE(c.flags);
        if (c.offset0) expectTransform(m.extrinsic[0], 100.0f);
        if (c.offset1) expectTransform(m.extrinsic[1], 200.0f);
    }
}

TEST(LensMetrilus, RecordRules) {
    // The order is fx, fy, cx, cy, k1, k2, k3, p1, p2. The record has no place for k4 to k6 or a
    // tag, which is why k4 and the tag are expected to be 0.
    const float v[9] = {520.f, 521.f, 320.f, 240.f, -0.1f, 0.01f, 0.002f, 0.0003f, -0.0004f};
    FakeFlash flash;
    FakeHandle handle(flash);
    ORV_IntrinsicData d;

    ASSERT_EQ(orvParseMetrilus(metrilusRecord(640, 480, v), &d, nullptr), ORV_StatusOk);
    EXPECT_EQ(d.xRes, 640);
    EXPECT_EQ(d.yRes, 480);
    EXPECT_EQ(d.fx, v[0]);
    EXPECT_EQ(d.cy, v[3]);
    EXPECT_EQ(d.k1, v[4]);
    EXPECT_EQ(d.k3, v[6]);
    EXPECT_EQ(d.p1, v[7]);
    EXPECT_EQ(d.p2, v[8]);
    EXPECT_EQ(d.k4, 0.0f);
    EXPECT_EQ(d.tag, 0);

    // 44 bytes: everything but p2, which lies beyond the record.
    ASSERT_EQ(orvParseMetrilus(metrilusRecord(640, 480, v, 44), &d, nullptr), ORV_StatusOk);
    EXPECT_EQ(d.p1, v[7]);
    EXPECT_EQ(d.p2, 0.0f);

    flash.events.clear();
    // p1 occupies bytes 40 to 43, so a record of 43 bytes cuts into it; 44 is the shortest length
    // accepted.
    EXPECT_EQ(orvParseMetrilus(metrilusRecord(640, 480, v, 43), &d, handle.get()->infoEventInst),
              ORV_StatusInvalidParameter);
    EXPECT_TRUE(flash.hasEvent("ORVopen Eth: Intrinsic data is too short"));
    EXPECT_EQ(d.xRes, 0) << "no partial output";

    // Byte 3 is the top byte of the little-endian preamble. The length is still right, so the
    // status must be the one for the preamble.
    Bytes bad = metrilusRecord(640, 480, v);
    bad[3] ^= 0x80;
    EXPECT_EQ(orvParseMetrilus(bad, &d, handle.get()->infoEventInst), ORV_StatusCrcError);
    EXPECT_TRUE(flash.hasEvent("ORVopen Eth: Intrinsic data has wrong preamble"));
    // These two bytes match the start of the preamble, but the record is too short and gets the
    // status for length.
    EXPECT_EQ(orvParseMetrilus(Bytes{0x52, 0x7A}, &d, nullptr), ORV_StatusInvalidParameter);
}

TEST(LensReaders, GeomModelListsAndRelease) {
    FakeFlash flash;
    // 0x12 announces set 1 and transform 0, so each list has one entry and one gap, and the
    // transform lies at 160 because set 1 is present.
    Bytes r = geomRecord(0x12);
    putSet(r, 1, 640, 480, kPinhole1, kDist1, 7);
    putTransform(r, 160, 10.0f);
    flash.records[ORV_FlashTargetGeomModel] = r;
    FakeHandle handle(flash);

    // The pointer value 1 and the counts of 9 are junk that the reader must overwrite without
    // using it.
    ORV_IntrinsicData **sets = reinterpret_cast<ORV_IntrinsicData **>(1);
    ORV_ExtrinsicData **transforms = nullptr;
    uint16_t setCount = 9, transformCount = 9;
    ASSERT_EQ(ORVreadGeomModelFromFlash(handle.get(), &sets, &setCount, &transforms, &transformCount), ORV_StatusOk);
    // The count is the number of slots, not of records found: a null entry keeps the index equal
    // to the set or transform number, so callers must test each entry.
    ASSERT_EQ(setCount, 2);
    ASSERT_EQ(transformCount, 2);
    EXPECT_EQ(sets[0], nullptr);
    ASSERT_NE(sets[1], nullptr);
    EXPECT_EQ(sets[1]->tag, 7);
    ASSERT_NE(transforms[0], nullptr);
    expectTransform(*transforms[0], 10.0f);
    EXPECT_EQ(transforms[1], nullptr);
    EXPECT_EQ(ORVfreeIntrinsicData(&sets, setCount), ORV_StatusOk);
    EXPECT_EQ(sets, nullptr);
    EXPECT_EQ(ORVfreeExtrinsicData(&transforms, transformCount), ORV_StatusOk);
    EXPECT_EQ(ORVfreeExtrinsicData(nullptr, 2), ORV_StatusOk);
    EXPECT_EQ(ORVfreeExtrinsicData(&transforms, 2), ORV_StatusOk);

    // Only one pair wanted; the other stays untouched.
    ASSERT_EQ(ORVreadGeomModelFromFlash(handle.get(), &sets, &setCount, nullptr, nullptr), ORV_StatusOk);
    ORVfreeIntrinsicData(&sets, setCount);
    // Two successful calls made two reads: both lists come from one read, and nothing is kept from
    // one call to the next.
    EXPECT_EQ(flash.reads[ORV_FlashTargetGeomModel], 2);

    // Failures set the outputs to null and 0.
    flash.records[ORV_FlashTargetGeomModel] = geomRecord(0x12, 1, 357);
    EXPECT_EQ(ORVreadGeomModelFromFlash(handle.get(), &sets, &setCount, &transforms, &transformCount), -32757);
    EXPECT_EQ(sets, nullptr);
    EXPECT_EQ(setCount, 0);
    flash.records[ORV_FlashTargetGeomModel] = Bytes(2000, 0); // larger than the read buffer
    EXPECT_EQ(ORVreadGeomModelFromFlash(handle.get(), &sets, &setCount, nullptr, nullptr), ORV_StatusOutOfMemory);
    EXPECT_EQ(ORVreadGeomModelFromFlash(nullptr, &sets, &setCount, nullptr, nullptr), ORV_StatusInvalidParameter);
}

TEST(LensReaders, MetrilusReadFailureMeansNotSupported) {
    FakeFlash flash;
    FakeHandle handle(flash);
    ORV_IntrinsicData d;
    // A nonzero start value shows that the failed read clears the output. The fake has no record
    // for the target and answers ORV_StatusIllegalOperation, which the reader turns into
    // ORV_StatusNotSupported.
    d.xRes = 5;
    EXPECT_EQ(ORVreadMetrilusFromFlash(handle.get(), &d), ORV_StatusNotSupported);
    EXPECT_EQ(d.xRes, 0);
    EXPECT_TRUE(flash.hasEvent("ORVopen Eth: No intrinsic lens parameters for color sensor found"));
    EXPECT_EQ(ORVreadMetrilusFromFlash(handle.get(), nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVreadMetrilusFromFlash(nullptr, &d), ORV_StatusInvalidParameter);
}

TEST(LensReaders, GetLensParametersCopiesIntoCallerArrays) {
    FakeFlash flash;
    Bytes r = geomRecord(0x11);
    putSet(r, 0, 160, 120, kPinhole0, kDist0, 3);
    putTransform(r, 128, 1.0f);
    flash.records[ORV_FlashTargetGeomModel] = r;
    FakeHandle handle(flash);

    ORV_IntrinsicData sets[5];
    ORV_ExtrinsicData transforms[3];
    std::memset(sets, 0xAB, sizeof sets);
    std::memset(transforms, 0xAB, sizeof transforms);
    uint32_t setLen = 5, transformLen = 3;
    ASSERT_EQ(ORVgetLensParameters(handle.get(), sets, &setLen, transforms, &transformLen), ORV_StatusOk);
    EXPECT_EQ(setLen, 2u);
    EXPECT_EQ(transformLen, 2u);
    EXPECT_EQ(sets[0].xRes, 160);
    EXPECT_EQ(sets[0].tag, 3);
    const ORV_IntrinsicData zero{};
    // Set 1 is absent and elements 2 to 4 lie beyond the two slots, yet all must be zeroed, so the
    // call clears the whole length the caller passed.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(std::memcmp(&sets[i], &zero, sizeof zero), 0) << i;
    expectTransform(transforms[0], 1.0f);
    EXPECT_EQ(transforms[1].translation[2], 0.0f);
    EXPECT_EQ(transforms[2].rotation[0], 0.0f);

    // Pairs may be left out; a length below 2 is too small.
    setLen = 2;
    EXPECT_EQ(ORVgetLensParameters(handle.get(), sets, &setLen, nullptr, nullptr), ORV_StatusOk);
    setLen = 1;
    EXPECT_EQ(ORVgetLensParameters(handle.get(), sets, &setLen, nullptr, nullptr), ORV_StatusOutOfMemory);
    // Room for the sets does not help when the transforms do not fit: the call fails as a whole.
    setLen = 2, transformLen = 1;
    EXPECT_EQ(ORVgetLensParameters(handle.get(), sets, &setLen, transforms, &transformLen), ORV_StatusOutOfMemory);

    // From here the fake fails each read before looking for a record. Unlike the color reader,
    // this call passes the read's status on, and it sets both lengths to 0.
    flash.failure = ORV_StatusTimeOut;
    setLen = 2, transformLen = 2;
    EXPECT_EQ(ORVgetLensParameters(handle.get(), sets, &setLen, transforms, &transformLen), ORV_StatusTimeOut);
    EXPECT_EQ(setLen, 0u);
    EXPECT_EQ(transformLen, 0u);
    EXPECT_EQ(ORVgetLensParameters(nullptr, sets, &setLen, nullptr, nullptr), ORV_StatusInvalidParameter);
}

} // namespace
