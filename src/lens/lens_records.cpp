// Reading lens parameters from device flash: the geometric lens model and the
// color intrinsics record, their release, and the copy for clients.
#include "lens/lens_records.h"

#include "core/events.h"
#include "support/guard.h"
#include "support/malloc_ptr.h"

#include <velmarix/flash.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace orv;

// Turns little-endian flash records into the public lens structs in two stages, a flash read into
// a temporary buffer and a parse that only looks at the received bytes. The geometric path parses
// into a GeomModel on the stack, then copies the sets present into heap lists that the caller must
// release. The client copy runs that same path, moves the lists into the caller's arrays and frees
// them itself. The color record goes straight from buffer to output struct. No state is kept
// between calls.
static_assert(sizeof(ORV_IntrinsicData) == 56);
static_assert(offsetof(ORV_IntrinsicData, fx) == 4);
static_assert(offsetof(ORV_IntrinsicData, k1) == 20);
static_assert(offsetof(ORV_IntrinsicData, p1) == 44);
static_assert(offsetof(ORV_IntrinsicData, tag) == 52);
// Nine rotation floats fill bytes 0 to 35 and three translation floats the rest. The flash matrix
// is also 48 bytes but keeps each translation value at the end of its row, so it can't be copied
// as one block.
static_assert(sizeof(ORV_ExtrinsicData) == 48);
static_assert(offsetof(ORV_ExtrinsicData, translation) == 36);

namespace {

constexpr uint16_t kGeomTag0 = 0x9E17;
constexpr uint16_t kGeomTag1 = 0xA35C;
constexpr uint16_t kGeomVersion = 1;
constexpr uint32_t kMetrilusPreamble = 0x2EB27A52;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
// Copies the bit pattern through memcpy, since reading the integer through a float pointer would
// break the aliasing rules.
float leFloat(const uint8_t *p) {
    const uint32_t bits = le32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The flash record's 3 x 4 matrix (row by row) as rotation and translation.
ORV_ExtrinsicData readTransform(const uint8_t *p) {
    ORV_ExtrinsicData t{};
    for (int row = 0; row < 3; ++row) {
        // Each flash row holds four floats, three of rotation and one of translation. Row 1,
        // column 2 is read from byte 4 * (4 + 2) = 24 into rotation[5], and translation[1] from
        // byte 28.
        for (int col = 0; col < 3; ++col) t.rotation[row * 3 + col] = leFloat(p + 4 * (row * 4 + col));
        t.translation[row] = leFloat(p + 4 * (row * 4 + 3));
    }
    return t;
}

// A malloc'ed array of two records, each present one malloc'ed as well.
template <typename T>
T **listOf(const bool present[2], const T records[2]) {
    // Zeroed entries mark absent records: the list has two slots whatever the flags say, and a
    // null slot keeps the index of the other record unchanged.
    auto **list = static_cast<T **>(std::calloc(2, sizeof(T *)));
    if (!list) return nullptr;
    for (int i = 0; i < 2; ++i) {
        if (!present[i]) continue;
        list[i] = static_cast<T *>(std::malloc(sizeof(T)));
        if (!list[i]) {
            // Only slot 0 can be filled when an allocation fails here; if slot 0 itself failed it
            // is null, which free accepts.
            std::free(list[0]);
            std::free(list);
            return nullptr;
        }
        *list[i] = records[i];
    }
    return list;
}

template <typename T>
void freeList(T ***list, uint16_t count) {
    // Accepts a null list, so cleanup paths can call it for lists that were not built. The
    // caller's pointer is nulled at the end, which makes a second call harmless.
    if (!list || !*list) return;
    for (uint16_t i = 0; i < count; ++i) std::free((*list)[i]);
    std::free(*list);
    *list = nullptr;
}

// Reads a lens record from flash into a fresh buffer; *received = its length.
ORV_Status readRecord(ORV_WrapperInst *handle, FlashReadFunction flashRead, ORV_FlashTarget target,
                      orv::MallocPtr<uint8_t> &buffer, uint32_t *received) {
    buffer.reset(static_cast<uint8_t *>(std::malloc(kLensFlashBufferSize)));
    if (!buffer) return ORV_StatusOutOfMemory;
    ORV_FlashUpdateConfig config{};
    config.target = target;
    config.data = buffer.get();
    // dataLen carries the buffer's capacity into the read and is taken as the record's length
    // afterwards.
    config.dataLen = kLensFlashBufferSize;
    if (!flashRead) return ORV_StatusInvalidParameter;
    const ORV_Status status = flashRead(handle, &config);
    *received = config.dataLen;
    return status;
}

} // namespace

ORV_Status orvReadGeomModel(ORV_WrapperInst *handle, FlashReadFunction flashRead, ORV_IntrinsicData ***intrinsic,
                            uint16_t *intrinsicCount, ORV_ExtrinsicData ***extrinsic, uint16_t *extrinsicCount) {
    // Outputs are cleared before the first check, so each failure return leaves null lists and
    // zero counts.
    if (intrinsic) *intrinsic = nullptr;
    if (intrinsicCount) *intrinsicCount = 0;
    if (extrinsic) *extrinsic = nullptr;
    if (extrinsicCount) *extrinsicCount = 0;
    if (!handle) return ORV_StatusInvalidParameter;

    orv::MallocPtr<uint8_t> buffer;
    uint32_t received = 0;
    ORV_Status status = readRecord(handle, flashRead, ORV_FlashTargetGeomModel, buffer, &received);
    if (status != ORV_StatusOk) return status;
    GeomModel model;
    status = orvParseGeomModel({buffer.get(), received}, &model);
    if (status != ORV_StatusOk) return status;

    // A list is built only if both its pointer and its count were passed; half a pair is cleared
    // above and otherwise ignored.
    const bool wantIntrinsic = intrinsic && intrinsicCount;
    const bool wantExtrinsic = extrinsic && extrinsicCount;
    ORV_IntrinsicData **sets = wantIntrinsic ? listOf(model.hasIntrinsic, model.intrinsic) : nullptr;
    ORV_ExtrinsicData **transforms = wantExtrinsic ? listOf(model.hasExtrinsic, model.extrinsic) : nullptr;
    // Both lists must exist before either is handed out, so the caller never receives one without
    // the other after a failed allocation.
    if ((wantIntrinsic && !sets) || (wantExtrinsic && !transforms)) {
        freeList(&sets, 2);
        freeList(&transforms, 2);
        return ORV_StatusOutOfMemory;
    }
    if (wantIntrinsic) {
        *intrinsic = sets;
        *intrinsicCount = 2;
    }
    if (wantExtrinsic) {
        *extrinsic = transforms;
        *extrinsicCount = 2;
    }
    return ORV_StatusOk;
}

ORV_Status orvReadMetrilus(ORV_WrapperInst *handle, FlashReadFunction flashRead, ORV_IntrinsicData *out) {
    if (!handle || !out) return ORV_StatusInvalidParameter;
    *out = ORV_IntrinsicData{};
    orv::MallocPtr<uint8_t> buffer;
    uint32_t received = 0;
    const ORV_Status status = readRecord(handle, flashRead, ORV_FlashTargetIntrinsicColor, buffer, &received);
    // An empty buffer tells a failed allocation in readRecord from an out-of-memory status
    // returned by the flash reader, which is reported below like other read failures.
    if (status == ORV_StatusOutOfMemory && !buffer) return status;
    if (status != ORV_StatusOk) {
        orv::event(orvSink(handle), orv::level::kFailure, ORV_StatusInformation,
                           "ORVopen Eth: No intrinsic lens parameters for color sensor found", status);
        return ORV_StatusNotSupported;
    }
    return orvParseMetrilus({buffer.get(), received}, out, orvSink(handle));
}

ORV_Status orvGetLensParameters(ORV_WrapperInst *handle, FlashReadFunction flashRead, ORV_IntrinsicData *intrinsic,
                                uint32_t *intrinsicLen, ORV_ExtrinsicData *extrinsic, uint32_t *extrinsicLen) {
    if (!handle) return ORV_StatusInvalidParameter;
    const bool wantIntrinsic = intrinsic && intrinsicLen;
    const bool wantExtrinsic = extrinsic && extrinsicLen;
    // On entry the lengths count array elements, not bytes, and must match the real arrays because
    // that many records are cleared.
    if (wantIntrinsic) std::memset(intrinsic, 0, sizeof(ORV_IntrinsicData) * size_t{*intrinsicLen});
    if (wantExtrinsic) std::memset(extrinsic, 0, sizeof(ORV_ExtrinsicData) * size_t{*extrinsicLen});

    ORV_IntrinsicData **sets = nullptr;
    ORV_ExtrinsicData **transforms = nullptr;
    uint16_t setCount = 0, transformCount = 0;
    // Both lists are requested whatever the client wants, so on Ok both pointers are non-null and
    // each path below must free them.
    const ORV_Status status = orvReadGeomModel(handle, flashRead, &sets, &setCount, &transforms, &transformCount);
    if (status != ORV_StatusOk) {
        if (intrinsicLen) *intrinsicLen = 0;
        if (extrinsicLen) *extrinsicLen = 0;
        return status;
    }
    if (wantIntrinsic) {
        // Too small an array is reported as out of memory, with the length left as passed in.
        if (*intrinsicLen < 2) {
            freeList(&sets, setCount);
            freeList(&transforms, transformCount);
            return ORV_StatusOutOfMemory;
        }
        *intrinsicLen = 2;
        for (int i = 0; i < 2; ++i)
            if (sets[i]) intrinsic[i] = *sets[i];
    }
    freeList(&sets, setCount);
    if (!wantExtrinsic) {
        freeList(&transforms, transformCount);
        return ORV_StatusOk;
    }
    // By now the intrinsic sets have been delivered, so this failure can come with a filled
    // intrinsic array.
    if (*extrinsicLen < 2) {
        freeList(&transforms, transformCount);
        return ORV_StatusOutOfMemory;
    }
    *extrinsicLen = 2;
    for (int i = 0; i < 2; ++i)
        if (transforms[i]) extrinsic[i] = *transforms[i];
    freeList(&transforms, transformCount);
    return ORV_StatusOk;
}

ORV_Status orvParseGeomModel(std::span<const uint8_t> record, GeomModel *model) {
    *model = GeomModel{};
    const uint8_t *r = record.data();
    // More than five bytes are needed before the tag and version words can be read. The version is
    // tested ahead of the full length, so a 6-byte record with correct tags and version 2 gives
    // InvalidVersion, while version 1 gives the not-a-record status.
    if (record.size() <= 5 || le16(r) != kGeomTag0 || le16(r + 2) != kGeomTag1) return kStatusNotGeomModelRecord;
    if (le16(r + 4) != kGeomVersion) return ORV_StatusInvalidVersion;
    if (record.size() != kGeomModelSize) return kStatusNotGeomModelRecord;

    // Bits 0 and 1 announce the intrinsic sets, bits 4 and 5 the transforms.
    const uint16_t flags = le16(r + 18);
    for (int set = 0; set < 2; ++set) {
        if (!(flags & (1u << set))) continue;
        ORV_IntrinsicData &d = model->intrinsic[set];
        model->hasIntrinsic[set] = true;
        // Set 1 has its tag at byte 8, its resolution at 14 and 16, its pinhole values at 80 and
        // its distortion at 128.
        d.tag = le16(r + 6 + 2 * set);
        d.xRes = le16(r + 10 + 4 * set);
        d.yRes = le16(r + 12 + 4 * set);
        const uint8_t *pinhole = r + 64 + 16 * set;
        d.fx = leFloat(pinhole);
        d.fy = leFloat(pinhole + 4);
        d.cx = leFloat(pinhole + 8);
        d.cy = leFloat(pinhole + 12);
        const uint8_t *distortion = r + 96 + 32 * set;
        // The array follows the record's order, with p1 and p2 after all six k values; for set 0,
        // p1 comes from byte 96 + 24 = 120.
        float *coefficients[8] = {&d.k1, &d.k2, &d.k3, &d.k4, &d.k5, &d.k6, &d.p1, &d.p2};
        for (int i = 0; i < 8; ++i) *coefficients[i] = leFloat(distortion + 4 * i);
    }
    // The transforms follow the last intrinsic set present, or sit in the
    // header's spare area when there is none.
    uint32_t offset = model->hasIntrinsic[1] ? 160 : model->hasIntrinsic[0] ? 128 : 40;
    for (int t = 0; t < 2; ++t) {
        if (!(flags & (0x10u << t))) continue;
        model->hasExtrinsic[t] = true;
        model->extrinsic[t] = readTransform(r + offset);
        // Only a present transform advances the offset. With flags 0x21 (set 0 and transform 1),
        // transform 1 is read from byte 128, where transform 0 would otherwise be.
        offset += 48;
    }
    return ORV_StatusOk;
}

ORV_Status orvParseMetrilus(std::span<const uint8_t> record, ORV_IntrinsicData *out, ORV_InfoEventInst *sink) {
    *out = ORV_IntrinsicData{};
    const uint8_t *r = record.data();
    // A record under four bytes has no preamble to compare and falls through to the length check.
    if (record.size() >= 4 && le32(r) != kMetrilusPreamble) {
        orv::event(sink, orv::level::kFailure, ORV_StatusWarning, "ORVopen Eth: Intrinsic data has wrong preamble", 0);
        return ORV_StatusCrcError;
    }
    if (record.size() < kMetrilusMinSize) {
        orv::event(sink, orv::level::kFailure, ORV_StatusWarning, "ORVopen Eth: Intrinsic data is too short", 0);
        return ORV_StatusInvalidParameter;
    }
    // The height comes before the width here, and each 32-bit word is cut to its low 16 bits.
    out->yRes = static_cast<uint16_t>(le32(r + 4));
    out->xRes = static_cast<uint16_t>(le32(r + 8));
    out->fx = leFloat(r + 12);
    out->fy = leFloat(r + 16);
    out->cx = leFloat(r + 20);
    out->cy = leFloat(r + 24);
    out->k1 = leFloat(r + 28);
    out->k2 = leFloat(r + 32);
    out->k3 = leFloat(r + 36);
    out->p1 = leFloat(r + 40);
    // p2 lies beyond a record of 44 to 47 bytes; it stays 0 then.
    if (record.size() >= 48) out->p2 = leFloat(r + 44);
    return ORV_StatusOk;
}

// The count must be the one returned with the list, since a smaller one would leave records
// allocated.
ORV_Status ORVfreeIntrinsicData(ORV_IntrinsicData ***list, uint16_t count) {
    freeList(list, count);
    return ORV_StatusOk;
}

ORV_Status ORVfreeExtrinsicData(ORV_ExtrinsicData ***list, uint16_t count) {
    freeList(list, count);
    return ORV_StatusOk;
}
