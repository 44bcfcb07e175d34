// Fuzz target: lens records as a device's flash delivers them. The first byte
// picks the record kind (geometric lens model or color intrinsics); the rest
// is the record. A model that parses also builds its remap tables.
#include "lens/lens_records.h"
#include "lens/remap.h"

#include <cstdlib>
#include <vector>

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::span<const uint8_t> record(data + 1, size - 1);
    std::vector<ORV_IntrinsicData> sets;
    if (data[0] & 1) {
        ORV_IntrinsicData d;
        if (orvParseMetrilus(record, &d, nullptr) == ORV_StatusOk) sets.push_back(d);
    } else {
        GeomModel m;
        if (orvParseGeomModel(record, &m) == ORV_StatusOk) {
            if (record.size() != kGeomModelSize) std::abort();
            for (int i = 0; i < 2; ++i)
                if (m.hasIntrinsic[i]) sets.push_back(m.intrinsic[i]);
        }
    }
    for (ORV_IntrinsicData d : sets) {
        // Keep the tables small; the record's own coefficients stay.
        d.xRes = static_cast<uint16_t>(d.xRes % 64);
        d.yRes = static_cast<uint16_t>(d.yRes % 64);
        std::vector<uint16_t> table(size_t{d.xRes} * d.yRes * 2 + 1);
        if (initUndistortRectifyMapPh(&d, table.data()) != ORV_StatusOk) std::abort();
        const auto runs = orv::compileRemapTable(table.data(), d.xRes, d.yRes);
        std::vector<uint8_t> src(size_t{d.xRes} * d.yRes * 3 + 1, 1), dst(src.size(), 0);
        orv::remapRuns(src.data(), dst.data(), 3, runs);
        cvRemapRgb24(src.data(), dst.data(), d.xRes, d.yRes, table.data());
    }
    return 0;
}
