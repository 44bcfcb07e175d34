/*
 * Checks how a requested modulation frequency is matched to the nearest one for a device type, and
 * to its index. The rows cover ties, requests beyond either end, a decreasing table and
 * unsupported device types; a separate test leaves out one output or both.
 */
#include <velmarix/modulation.h>

#include <gtest/gtest.h>

namespace {

struct ModCase {
    int32_t deviceType;
    uint32_t request;
    ORV_Status status;
    uint32_t frequency;
    int32_t index;
};

class ValidModFreq : public ::testing::TestWithParam<ModCase> {};

TEST_P(ValidModFreq, NearestFrequencyAndIndex) {
    const ModCase &c = GetParam();
    // Neither start value is expected in a row, so the unsupported types show that 0 and -1 are
    // really written.
    uint32_t frequency = 0xDEADBEEF;
    int32_t index = 12345;
    EXPECT_EQ(ORVgetValidModFreq(c.deviceType, c.request, &frequency, &index), c.status);
    EXPECT_EQ(frequency, c.frequency);
    EXPECT_EQ(index, c.index);
}

// On a tie the lower index wins: 14000000 is 2000000 away from both 12000000 and 16000000, and
// index 0 is chosen.
INSTANTIATE_TEST_SUITE_P(
    Tables, ValidModFreq,
    ::testing::Values(
        ModCase{41924, 12000000, ORV_StatusOk, 10000000, 2},
        ModCase{41924, 12500000, ORV_StatusOk, 10000000, 2},   // tie: lower index
        ModCase{5035, 99000000, ORV_StatusOk, 30000000, 6},
        ModCase{31293, 0, ORV_StatusOk, 1250000, 15},          // decreasing table
        ModCase{31293, 6600000, ORV_StatusOk, 6670000, 2},
        ModCase{0x7502, 50000000, ORV_StatusOk, 40000000, 9},
        ModCase{0x7502, 0, ORV_StatusOk, 1000000, 0},
        ModCase{0x3DE4, 7400000, ORV_StatusOk, 7500000, 1},
        ModCase{0xB510, 4294967295u, ORV_StatusOk, 30000000, 6},
        ModCase{0xB620, 5600000, ORV_StatusOk, 5630000, 1},
        ModCase{0xBE41, 14000000, ORV_StatusOk, 12000000, 0},  // tie 12/16: lower index
        ModCase{0x5110, 100000000, ORV_StatusOk, 100063000, 13},
        ModCase{0x03FC, 5000000, ORV_StatusOk, 5004000, 0},
        ModCase{0x31FF, 20000000, ORV_StatusNotSupported, 0, -1},
        ModCase{19540, 20000000, ORV_StatusNotSupported, 0, -1},
        ModCase{0, 20000000, ORV_StatusNotSupported, 0, -1},
        ModCase{15, 20000000, ORV_StatusNotSupported, 0, -1}));

TEST(ValidModFreqOutputs, EitherOutputMayBeNull) {
    // With both outputs null the call is refused, although the device type and frequency are
    // valid.
    EXPECT_EQ(ORVgetValidModFreq(41924, 12000000, nullptr, nullptr), ORV_StatusInvalidParameter);

    int32_t index = 99;
    EXPECT_EQ(ORVgetValidModFreq(41924, 20000000, nullptr, &index), ORV_StatusOk);
    EXPECT_EQ(index, 4);

    uint32_t frequency = 0;
    EXPECT_EQ(ORVgetValidModFreq(41924, 20000000, &frequency, nullptr), ORV_StatusOk);
    EXPECT_EQ(frequency, 20000000u);

    // Set again because it holds 4 from above; the index is written even when the type is not
    // supported.
    index = 99;
    EXPECT_EQ(ORVgetValidModFreq(0x31FF, 1, nullptr, &index), ORV_StatusNotSupported);
    EXPECT_EQ(index, -1);
}

} // namespace
