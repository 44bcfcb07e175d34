// Register and frame exchanges with a simulated K40: status answers, address
// limits, short answers and frames, a camera that disappears.
#include "k40_fixture.h"

#include "loopback.h"

#include <algorithm>
#include <cmath>
#include <thread>

using namespace orv::k40;
using k40test::K40Driver;

namespace {

// Sub-images lie back to back in the raw frame, 38912 bytes each, and their header words are
// big-endian. Word 13 of sub-image 1 starts at byte 38912 + 52 = 38964. The caller must pass a
// buffer that holds at least sub + 1 sub-images.
uint32_t headerWord(const std::vector<uint8_t> &raw, int sub, int word) {
    const uint8_t *p = raw.data() + size_t(sub) * 38912 + 4 * size_t(word);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Pixels follow the 512 header bytes and are little-endian, the opposite of the header words. 512
// + 2 * 120 * 160 = 38912, so the pixels fill the rest of the sub-image.
uint16_t storedPixel(const std::vector<uint8_t> &raw, int sub, int index) {
    const uint8_t *p = raw.data() + size_t(sub) * 38912 + 512 + 2 * size_t(index);
    return uint16_t(p[0] | p[1] << 8);
}

} // namespace

// Gives a test one camera that is already open, under two handles: `slot` goes to the driver calls
// and `cam` to the simulator calls that prepare or inspect the camera behind the driver's back.
class K40Open : public K40Driver {
protected:
    void SetUp() override {
        K40Driver::SetUp();
        cam = addCamera(4, 4242);
        slot = openFirst();
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may
        // use `slot` without checking it again.
        ASSERT_TRUE(slotUsable(slot));
    }
    int cam = 0;
    int slot = -1;
};

TEST_F(K40Open, RegisterReadAndWriteReachTheCamera) {
    uint32_t v = 0;
    ASSERT_EQ(getRegister(slot, kRegIdentity, &v), kOk);
    // The first number given to addCamera sits from bit 20 upward, the second in the low 20 bits:
    // 4 * 1048576 + 4242 = 4198546.
    EXPECT_EQ(v, 4u << 20 | 4242u);
    ASSERT_EQ(setRegister(slot, 127, 30), kOk);
    // Asks the simulator instead of getRegister, so that a matching mistake in the driver's write
    // and read cannot cancel out.
    k40sim_get_register(cam, 127, &v);
    EXPECT_EQ(v, 30u);
    EXPECT_EQ(k40sim_last_timeout(cam, kEndpointCommand), kCommandTimeoutMs);
    EXPECT_EQ(k40sim_last_timeout(cam, kEndpointResponse), kCommandTimeoutMs);
}

// Pairs the status the camera answers with the code the driver must return for it.
struct StatusCase {
    int status;
    int code;
};

class K40RegisterStatus : public K40Open, public ::testing::WithParamInterface<StatusCase> {};

// Every status the camera may answer a register command with, read and write.
TEST_P(K40RegisterStatus, MapsToItsDriverCode) {
    const StatusCase c = GetParam();
    k40sim_set_register_status(cam, 20, c.status);
    k40sim_set_register(cam, 20, 0x11223344);
    // The marker must survive a failed read: getRegister may store a value only when it returns
    // kOk.
    uint32_t v = 0xDEAD;
    EXPECT_EQ(getRegister(slot, 20, &v), c.code);
    EXPECT_EQ(v, c.code == kOk ? 0x11223344u : 0xDEADu);
    EXPECT_EQ(setRegister(slot, 20, 7), c.code);
    // The exchange was complete: the next one on another register works.
    EXPECT_EQ(getRegister(slot, 11, &v), kOk);
    EXPECT_EQ(v, 1u);
}

// Of these statuses only 2, 4, 16 and 32 are errors. 255 has all of those bits set and still gives
// kOk, so the driver must compare the whole number and not test single bits.
INSTANTIATE_TEST_SUITE_P(Statuses, K40RegisterStatus,
                         ::testing::Values(StatusCase{0, kOk}, StatusCase{2, kRegisterStatus2},
                                           StatusCase{4, kRegisterStatus4}, StatusCase{16, kRegisterReadOnly},
                                           StatusCase{32, kRegisterStatus32}, StatusCase{8, kOk},
                                           StatusCase{1, kOk}, StatusCase{255, kOk}));

TEST_F(K40Open, ReadOnlyRegisterWriteIsRefused) {
    EXPECT_EQ(setRegister(slot, kRegIdentity, 0), kRegisterReadOnly);
    uint32_t v = 0;
    k40sim_get_register(cam, 1, &v);
    // The refusal must also leave the value in the camera as it was, not just return the code.
    EXPECT_EQ(v, 4u << 20 | 4242u);
}

TEST_F(K40Open, AddressLimits) {
    uint32_t v = 0;
    // An unchanged count of outgoing transfers proves that the limit is checked before anything
    // goes over USB.
    const long before = k40sim_out_transfers(cam);
    EXPECT_EQ(getRegister(slot, 256, &v), kAddressTooHigh);
    EXPECT_EQ(getRegister(slot, 0xFFFFFFFFu, &v), kAddressTooHigh);
    EXPECT_EQ(k40sim_out_transfers(cam), before);
    k40sim_set_register(cam, 255, 99);
    EXPECT_EQ(getRegister(slot, 255, &v), kOk);
    EXPECT_EQ(v, 99u);
    // A write sends the low 8 bits of the address.
    EXPECT_EQ(setRegister(slot, 256 + 20, 5), kOk);
    // 276 - 256 = 20, so the value lands in register 20. Writes accept an address for which a read
    // returns kAddressTooHigh.
    k40sim_get_register(cam, 20, &v);
    EXPECT_EQ(v, 5u);
}

// A register value shorter than four bytes is a failed read.
TEST_F(K40Open, ShortRegisterValueIsAFailedRead) {
    k40sim_set_register(cam, 20, 0x01020304);
    // Lengths 0 to 3 must all fail and leave the output alone; a partly assembled value must not
    // reach the caller.
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        k40sim_set_value_length(cam, n);
        uint32_t v = 0xDEAD;
        EXPECT_EQ(getRegister(slot, 20, &v), kTransferFailed);
        EXPECT_EQ(v, 0xDEADu);
    }
    k40sim_set_value_length(cam, 4);
    uint32_t v = 0;
    // With four bytes again the right value comes back, so the short answers left nothing behind
    // that would shift this one.
    EXPECT_EQ(getRegister(slot, 20, &v), kOk);
    EXPECT_EQ(v, 0x01020304u);
}

TEST_F(K40Open, SequenceRegisters) {
    // Integration times are ten registers apart starting at 129, so index 2 is 129 + 20 = 149.
    ASSERT_EQ(setIntegrationTime(slot, 777, 2), kOk);
    uint32_t v = 0;
    k40sim_get_register(cam, 149, &v);
    EXPECT_EQ(v, 777u);
    ASSERT_EQ(getIntegrationTime(slot, &v, 2), kOk);
    EXPECT_EQ(v, 777u);
    // Modulation frequencies start at 130 with the same spacing. Index 12 gives 130 + 120 = 250,
    // the last one that fits; index 13 would be 260.
    ASSERT_EQ(setModulationFrequency(slot, 15000000, 12), kOk);
    k40sim_get_register(cam, 250, &v);
    EXPECT_EQ(v, 15000000u);
    ASSERT_EQ(getModulationFrequency(slot, &v, 0), kOk);
    EXPECT_EQ(v, 20000000u);

    // Past register 255 the low byte would name another register (129 +
    // 130 = 259 is register 3): refused without a transfer.
    const long before = k40sim_out_transfers(cam);
    EXPECT_EQ(setIntegrationTime(slot, 1, 13), kWriteFailed);
    // Index -1 would work out to register 120, which fits in a byte, so an upper limit alone would
    // not catch it.
    EXPECT_EQ(setModulationFrequency(slot, 1, -1), kWriteFailed);
    EXPECT_EQ(getIntegrationTime(slot, &v, 13), kReadFailed);
    EXPECT_EQ(k40sim_out_transfers(cam), before);

    // These calls fold a register status into kReadFailed or kWriteFailed; the caller does not see
    // kRegisterStatus2.
    k40sim_set_register_status(cam, 129, 2);
    EXPECT_EQ(getIntegrationTime(slot, &v, 0), kReadFailed);
    EXPECT_EQ(setIntegrationTime(slot, 5, 0), kWriteFailed);
}

TEST_F(K40Open, FrameRateFromThePeriodOrTheIntegrationTime) {
    float fps = 0;
    // The rate is 250000 divided by register 131: 250000 / 2500 = 100.
    k40sim_set_register(cam, 131, 2500);
    ASSERT_EQ(getFPS(slot, &fps), kOk);
    EXPECT_FLOAT_EQ(fps, 100.0f);
    // A period of zero gives no rate, so getFPS falls back to the integration time in register
    // 129. With 1000 there the result is 1000000 / 5500, about 181.8.
    k40sim_set_register(cam, 131, 0);
    k40sim_set_register(cam, 129, 1000);
    ASSERT_EQ(getFPS(slot, &fps), kOk);
    EXPECT_FLOAT_EQ(fps, 1000000.0f / 5500.0f);
    // Register 131 still reads 0, so this failure comes from the fallback read; the next one
    // already comes from reading the period.
    k40sim_set_register_status(cam, 129, 4);
    EXPECT_EQ(getFPS(slot, &fps), kReadFailed);
    k40sim_set_register_status(cam, 131, 2);
    EXPECT_EQ(getFPS(slot, &fps), kReadFailed);

    // Clears the status so that the writes below can succeed.
    k40sim_set_register_status(cam, 131, 0);
    uint32_t v = 0;
    ASSERT_EQ(setFPS(slot, 100.0f), kOk);
    k40sim_get_register(cam, 131, &v);
    EXPECT_EQ(v, 2500u);
    ASSERT_EQ(setFPS(slot, 45.0f), kOk);
    k40sim_get_register(cam, 131, &v);
    // 250000 / 45 is 5555.6; the period is cut to a whole number, not rounded.
    EXPECT_EQ(v, 5555u);
    // Its status comes back unchanged.
    k40sim_set_register_status(cam, 131, 32);
    EXPECT_EQ(setFPS(slot, 10.0f), kRegisterStatus32);
    // No period exists for these rates: nothing is sent.
    const long before = k40sim_out_transfers(cam);
    EXPECT_EQ(setFPS(slot, 0.0f), kWriteFailed);
    EXPECT_EQ(setFPS(slot, -5.0f), kWriteFailed);
    // NaN compares false with everything, so a plain test for rates of zero or less would let it
    // through.
    EXPECT_EQ(setFPS(slot, std::nanf("")), kWriteFailed);
    EXPECT_EQ(k40sim_out_transfers(cam), before);
}

TEST_F(K40Open, FrameOfFourSubImagesWithMirroredRowsAndTheSceneDistances) {
    // The order is deliberately not ascending: header word 13 must follow the configured sequence,
    // which numbering by position would not do.
    const uint32_t types[4] = {1, 2, 4, 3};
    ASSERT_EQ(k40sim_set_subimages(cam, types, 4), 0);
    k40sim_set_scene_time(cam, 0.5);
    uint32_t size = 0;
    // Register 3 gives the frame size for the sub-images just configured, here 4 * 38912 = 155648
    // bytes, so it has to be read after they are set.
    ASSERT_EQ(getRegister(slot, 3, &size), kOk);
    ASSERT_EQ(size, 4u * 38912u);
    std::vector<uint8_t> raw(size);
    ASSERT_EQ(readFrame(slot, raw.data(), size), kOk);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(headerWord(raw, s, 13), types[s]);
        EXPECT_EQ(headerWord(raw, s, 2), k40test::kNewerFirmware);
        EXPECT_EQ(headerWord(raw, s, 4), 120u);
        EXPECT_EQ(headerWord(raw, s, 5), 160u);
        EXPECT_EQ(headerWord(raw, s, 98), 20000000u);
        EXPECT_EQ(headerWord(raw, s, 106), 0u);
    }
    // Light travels out and back, so the range at 20 MHz is c / 2 / f, about 7.495 m, and stored
    // value 65535 stands for all of it. One step is about 0.11 mm, which leaves the 0.001
    // tolerance roughly nine steps.
    const double range = 299792458.0 / 2 / 20000000.0;
    int compared = 0;
    for (int r = 0; r < 120; r += 7) {
        for (int c = 0; c < 160; c += 9) {
            const double truth = k40sim_true_distance(cam, 0, r, c);
            // Points without a positive true distance offer nothing to compare with.
            if (truth <= 0) continue;
            // Rows are stored mirrored: column c is at 159 - c. For r = 7 and c = 9 the index is
            // 1120 + 150 = 1270.
            const double measured = storedPixel(raw, 0, r * 160 + 159 - c) * range / 65535.0;
            EXPECT_NEAR(measured, truth, 0.001) << r << "," << c;
            ++compared;
        }
    }
    // The strides visit 18 * 18 = 324 points. This guards against a pass in which nearly all of
    // them were skipped.
    EXPECT_GT(compared, 200);
    ASSERT_EQ(readFrame(slot, raw.data(), size), kOk);
    // Word 106 counts frames: 0 in the first frame, 1 in the second.
    EXPECT_EQ(headerWord(raw, 0, 106), 1u);
}

TEST_F(K40Open, FrameSizeZeroSendsNothing) {
    const long before = k40sim_out_transfers(cam);
    // The null buffer is acceptable only because a size of zero ends the call before any data is
    // stored.
    EXPECT_EQ(readFrame(slot, nullptr, 0), kOk);
    EXPECT_EQ(k40sim_out_transfers(cam), before);
}

TEST_F(K40Open, PartOfAFrameIsAShortFrame) {
    uint32_t size = 0;
    ASSERT_EQ(getRegister(slot, 3, &size), kOk);
    // The extra 100 bytes give the oversized request further down room in the buffer.
    std::vector<uint8_t> raw(size + 100);
    // Nothing, a part, and all but the last byte: each must give kShortFrame, even when no data
    // came at all.
    for (long limit : {0L, 1000L, long(size) - 1}) {
        SCOPED_TRACE(limit);
        k40sim_set_frame_limit(cam, limit);
        EXPECT_EQ(readFrame(slot, raw.data(), size), kShortFrame);
    }
    // A limit of -1 lets whole frames through again.
    k40sim_set_frame_limit(cam, -1);
    EXPECT_EQ(readFrame(slot, raw.data(), size), kOk);
    // Asking for more than the camera sends is short as well.
    EXPECT_EQ(readFrame(slot, raw.data(), size + 100), kShortFrame);
    // The next frame starts clean.
    EXPECT_EQ(readFrame(slot, raw.data(), size), kOk);
}

// A camera that keeps answering with empty reads ends a frame read as short
// after one read's time-out without data, and an open still drains in bounded
// work.
TEST_F(K40Open, EndlessEmptyReadsAreBounded) {
    uint32_t size = 0;
    ASSERT_EQ(getRegister(slot, 3, &size), kOk);
    std::vector<uint8_t> raw(size);
    k40sim_set_frame_limit(cam, 100);
    // The frame stops after 100 bytes and empty reads follow, so a loop that waits for the full
    // size without a limit would never end.
    k40sim_set_zero_reads(cam, 1);
    EXPECT_EQ(readFrame(slot, raw.data(), size), kShortFrame);
    ASSERT_EQ(closeDevice(slot), kOk);
    // The empty reads are still switched on here, so the drain done while opening must stop by
    // itself too.
    slot = openFirst();
    EXPECT_TRUE(slotUsable(slot));
}

TEST_F(K40Open, RefusedFrameCommand) {
    k40sim_set_frame_status(cam, 3);
    std::vector<uint8_t> raw(38912);
    // A refusal by the camera has its own code, distinct from kShortFrame and kTransferFailed.
    EXPECT_EQ(readFrame(slot, raw.data(), uint32_t(raw.size())), kDeviceRefused);
}

// `code` is the result of the exchange during which the camera vanishes; later exchanges give
// kTransferFailed whatever it was.
struct VanishCase {
    const char *what;
    long transfers; // transfers that still succeed
    int code;
};

class K40Vanish : public K40Open, public ::testing::WithParamInterface<VanishCase> {};

// The camera disappears part way through an exchange: the exchange ends with
// its code at once, and so does every later one.
TEST_P(K40Vanish, EndsTheExchangeWithItsCode) {
    const VanishCase c = GetParam();
    std::vector<uint8_t> raw(3 * 38912);
    // The count starts here, after SetUp, so the transfers made by opening do not use it up.
    k40sim_vanish_after(cam, c.transfers);
    const std::string what = c.what;
    uint32_t v = 0;
    int r = 0;
    if (what == "frame") r = readFrame(slot, raw.data(), uint32_t(raw.size()));
    else if (what == "read") r = getRegister(slot, 20, &v);
    else if (what == "write") r = setRegister(slot, 20, 1);
    else r = k40WriteToFlash(slot, raw.data(), 38400, kTargetFpn);
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(getRegister(slot, 20, &v), kTransferFailed);
    EXPECT_EQ(readFrame(slot, raw.data(), uint32_t(raw.size())), kTransferFailed);
    // Closing must succeed although the camera is gone; otherwise its slot would stay occupied.
    EXPECT_EQ(closeDevice(slot), kOk);
    EXPECT_FALSE(slotUsable(slot));
}

// A frame read that loses the camera after two transfers is short, while losing it earlier is a
// failed transfer. The register and flash exchanges listed here give kTransferFailed at each point
// tried.
INSTANTIATE_TEST_SUITE_P(Cases, K40Vanish,
                         ::testing::Values(VanishCase{"frame", 0, kTransferFailed},
                                           VanishCase{"frame", 1, kTransferFailed},
                                           VanishCase{"frame", 2, kShortFrame},
                                           VanishCase{"read", 1, kTransferFailed},
                                           VanishCase{"read", 2, kTransferFailed},
                                           VanishCase{"write", 2, kTransferFailed},
                                           VanishCase{"flash", 1, kTransferFailed},
                                           VanishCase{"flash", 3, kTransferFailed}));

// A slot closed while another thread runs exchanges on it: those end (as
// failed transfers or invalid slots), the close waits for the running one.
TEST_F(K40Driver, ConcurrentOpensTakeDistinctSlots) {
    for (int i = 0; i < 6; ++i) addCamera(1, uint32_t(i + 1));
    int slots[6] = {-1, -1, -1, -1, -1, -1};
    std::vector<std::thread> openers;
    // Each thread writes only its own array element, so the array needs no lock. `i` is captured
    // by value because the loop changes it while the threads run.
    for (int i = 0; i < 6; ++i) openers.emplace_back([&, i] { openDevice(&slots[i], 0, 0, kOpenFirst); });
    for (auto &t : openers) t.join();
    // Which thread gets which slot is not fixed, so the test sorts first. Exactly 0 to 5 then
    // proves that no slot was given twice and no open failed.
    std::sort(std::begin(slots), std::end(slots));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(slots[i], i);
}

TEST_F(K40Open, CloseWhileAnotherThreadReadsFrames) {
    uint32_t size = 0;
    ASSERT_EQ(getRegister(slot, 3, &size), kOk);
    std::atomic<int> last{kOk};
    std::atomic<int> frames{0};
    std::thread reader([&] {
        std::vector<uint8_t> raw(size);
        // Only an error ends this loop, so the reader depends on closeDevice to make a later read
        // fail.
        for (;;) {
            const int r = readFrame(slot, raw.data(), size);
            if (r != kOk) {
                last = r;
                return;
            }
            ++frames;
        }
    });
    // Two frames show that the reader is well into its loop before the close. The second condition
    // ends the wait early if a read has already failed.
    EXPECT_TRUE(looptest::waitFor([&] { return frames.load() >= 2 || last.load() != kOk; }));
    EXPECT_EQ(closeDevice(slot), kOk);
    reader.join();
    // Which code appears depends on whether the close falls within an exchange or between two of
    // them.
    EXPECT_TRUE(last == kTransferFailed || last == kInvalidSlot) << last;
    EXPECT_EQ(k40sim_open_handles(cam), 0);
}
