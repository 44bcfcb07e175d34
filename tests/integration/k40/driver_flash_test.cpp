// Flash programming of a simulated K40: payload shapes, the unlock, program
// and lock tail, refused steps and unknown targets.
#include "k40_fixture.h"

#include <cctype>

using namespace orv::k40;
using k40test::K40Driver;

namespace {

// Judges a flash operation by what reached the camera: the list of flash commands, the payload
// bytes and the lock state, not just the driver's return code.
class K40Flash : public K40Driver {
protected:
    void SetUp() override {
        K40Driver::SetUp();
        cam = addCamera();
        slot = openFirst();
        ASSERT_TRUE(slotUsable(slot));
    }

    // The first call has no buffer and only asks for the length; the second copies the bytes. A
    // negative answer becomes an empty vector, so a missing payload shows up as a size mismatch in
    // the test.
    std::vector<uint8_t> payload(int index) {
        const long n = k40sim_flash_payload(cam, index, nullptr, 0);
        std::vector<uint8_t> p(size_t(std::max(0L, n)));
        k40sim_flash_payload(cam, index, p.data(), p.size());
        return p;
    }

    // The data transfer followed by unlock, program `target`, lock.
    void expectTransferAndTail(uint8_t target, uint32_t lengthField) {
        const auto ev = flashEvents(cam);
        // Fatal on purpose: the checks below index four events and would run past the end of a
        // shorter list.
        ASSERT_EQ(ev.size(), 4u);
        EXPECT_EQ(ev[0].subCommand, kFlashTransfer);
        EXPECT_EQ(ev[0].argument, target);
        EXPECT_EQ(ev[0].lengthField, lengthField);
        // The length field counts 12 bytes on top of the payload: 16384 payload bytes are
        // announced as 16396.
        EXPECT_EQ(ev[0].payloadLength, lengthField - 12);
        EXPECT_EQ(ev[1].subCommand, kFlashLock);
        EXPECT_EQ(ev[1].argument, kUnlockWord);
        EXPECT_EQ(ev[2].subCommand, kFlashProgram);
        EXPECT_EQ(ev[2].argument, target);
        EXPECT_EQ(ev[3].subCommand, kFlashLock);
        EXPECT_EQ(ev[3].argument, 0u);
        // Checks the resulting state as well as the commands: after the closing lock the camera
        // must no longer accept programming.
        EXPECT_EQ(k40sim_flash_unlocked(cam), 0);
    }

    int cam = 0;
    int slot = -1;
};

} // namespace

TEST(K40UnlockWord, IsFourPrintableCharacters) {
    for (int shift = 24; shift >= 0; shift -= 8) EXPECT_TRUE(std::isprint(int((kUnlockWord >> shift) & 0xFF)));
}

TEST_F(K40Flash, WigglingTableBecomesFourBytesPerInputByte) {
    std::vector<uint8_t> table(4096);
    // Neighbouring entries differ by 7, so an entry taken from the wrong place shows. Entry 300 is
    // 2103 modulo 256 = 55.
    for (size_t i = 0; i < table.size(); ++i) table[i] = uint8_t(i * 7 + 3);
    ASSERT_EQ(k40WriteToFlash(slot, table.data(), 4096, kTargetWiggling), kOk);
    expectTransferAndTail(kTargetWiggling, 16396);
    const std::vector<uint8_t> p = payload(0);
    ASSERT_EQ(p.size(), 16384u);
    // Each input byte becomes the value, a zero, and its index with the low byte first: 300 = 1 *
    // 256 + 44, and 4095 is 0xFF, 0x0F.
    EXPECT_EQ(p[4 * 300 + 0], table[300]);
    EXPECT_EQ(p[4 * 300 + 1], 0);
    EXPECT_EQ(p[4 * 300 + 2], 44);
    EXPECT_EQ(p[4 * 300 + 3], 1);
    EXPECT_EQ(p[4 * 4095 + 2], 0xFF);
    EXPECT_EQ(p[4 * 4095 + 3], 0x0F);
    EXPECT_EQ(k40sim_flash_programmed(cam, kTargetWiggling, nullptr, 0), 16384);
    EXPECT_EQ(k40sim_last_unlock_word(cam), kUnlockWord);
}

class K40FlashWords : public K40Flash, public ::testing::WithParamInterface<uint8_t> {};

// FPN, FPPN and firmware images go out with every 32-bit word byte-reversed.
TEST_P(K40FlashWords, WordsAreByteReversed) {
    const uint8_t target = GetParam();
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Firmware has an entry point of its own but must produce the same transfer and tail as the
    // other targets.
    const int r = target == kTargetFirmware ? firmwareUpdate(slot, data, 8) : k40WriteToFlash(slot, data, 8, target);
    ASSERT_EQ(r, kOk);
    expectTransferAndTail(target, 20);
    EXPECT_EQ(payload(0), (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
    uint8_t programmed[8] = {};
    EXPECT_EQ(k40sim_flash_programmed(cam, target, programmed, 8), 8);
    // The flash holds the bytes as sent, in reversed order; programming does not turn them back.
    EXPECT_EQ(programmed[0], 4);
}

INSTANTIATE_TEST_SUITE_P(Targets, K40FlashWords, ::testing::Values(kTargetFpn, kTargetFppn, kTargetFirmware));

TEST_F(K40Flash, FirmwareResponsesMayTakeAMinute) {
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(firmwareUpdate(slot, data, 4), kOk);
    // This is the time-out of the latest response read, which belongs to the closing lock, so the
    // long wait must cover the tail too.
    EXPECT_EQ(k40sim_last_timeout(cam, kEndpointResponse), kFlashResponseTimeoutMs);
}

TEST_F(K40Flash, UnknownTargetsAndUnevenImagesSendNothing) {
    const uint8_t data[8] = {};
    const long before = k40sim_out_transfers(cam);
    for (uint8_t target : {0, 1, 3, 5, 15, 17, 0xA0}) EXPECT_EQ(k40WriteToFlash(slot, data, 8, target), kInvalidTarget);
    // Six or seven bytes cannot be split into 32-bit words. Such images are refused with the same
    // code as an unknown target.
    EXPECT_EQ(k40WriteToFlash(slot, data, 6, kTargetFpn), kInvalidTarget);
    EXPECT_EQ(firmwareUpdate(slot, data, 7), kInvalidTarget);
    EXPECT_EQ(k40sim_out_transfers(cam), before);
    EXPECT_EQ(k40sim_flash_count(cam), 0);
}

// Describes how far a flash write gets when the camera refuses one kind of step.
struct RefusalCase {
    uint8_t subCommand;
    size_t eventsSent;  // flash commands the camera saw
    int unlockedAfter;  // a failed program step leaves flash unlocked
};

class K40FlashRefused : public K40Flash, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(K40FlashRefused, StopsAtTheRefusedStep) {
    const RefusalCase c = GetParam();
    k40sim_set_flash_status(cam, c.subCommand, 7);
    const uint8_t data[8] = {};
    EXPECT_EQ(k40WriteToFlash(slot, data, 8, kTargetFpn), kDeviceRefused);
    EXPECT_EQ(flashEvents(cam).size(), c.eventsSent);
    EXPECT_EQ(k40sim_flash_unlocked(cam), c.unlockedAfter);
    // The simulator reports -1 when nothing was programmed for the target.
    EXPECT_EQ(k40sim_flash_programmed(cam, kTargetFpn, nullptr, 0), -1);
}

// A refused transfer is the only event, and a refused unlock is the second. A refused program step
// is the third, and no lock follows it, so the flash stays unlocked.
INSTANTIATE_TEST_SUITE_P(Steps, K40FlashRefused,
                         ::testing::Values(RefusalCase{kFlashTransfer, 1, 0}, RefusalCase{kFlashLock, 2, 0},
                                           RefusalCase{kFlashProgram, 3, 1}));

TEST_F(K40Flash, SerialNumberAndConfigurationAreStoredBetweenUnlockAndLock) {
    ASSERT_EQ(saveSerial(slot, 0x12345), kOk);
    ASSERT_EQ(saveConfig(slot), kOk);
    const auto ev = flashEvents(cam);
    ASSERT_EQ(ev.size(), 6u);
    // Each save brackets its own step with unlock and lock, so the two calls give two complete
    // groups of three. Without payload the length field is just 12.
    const uint8_t subs[6] = {kFlashLock, kFlashSerial, kFlashLock, kFlashLock, kFlashProgram, kFlashLock};
    const uint32_t args[6] = {kUnlockWord, 0x12345, 0, kUnlockWord, kTargetConfiguration, 0};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ev[i].subCommand, subs[i]) << i;
        EXPECT_EQ(ev[i].argument, args[i]) << i;
        EXPECT_EQ(ev[i].lengthField, 12u) << i;
    }
    EXPECT_EQ(k40sim_last_timeout(cam, kEndpointResponse), kFlashResponseTimeoutMs);
    uint32_t identity = 0;
    ASSERT_EQ(getRegister(slot, kRegIdentity, &identity), kOk);
    // The low 20 bits of the identity register carry the serial number, so the mask drops the
    // product code above them.
    EXPECT_EQ(identity & 0xFFFFF, 0x12345u);

    k40sim_set_flash_status(cam, kFlashSerial, 3);
    EXPECT_EQ(saveSerial(slot, 1), kDeviceRefused);
    // The camera now expects a different unlock word, so saveConfig is refused at its first step.
    k40sim_require_unlock_word(cam, 0x41424344);
    EXPECT_EQ(saveConfig(slot), kDeviceRefused);
}

TEST_F(K40Flash, FlashCommandAnswers) {
    EXPECT_EQ(flash_command(slot, kFlashLock, kUnlockWord), kOk);
    // A single flash_command adds no lock of its own; the flash stays unlocked until the caller
    // sends one.
    EXPECT_EQ(k40sim_flash_unlocked(cam), 1);
    EXPECT_EQ(flash_command(slot, 0x77, 0), kDeviceRefused);
    EXPECT_EQ(flash_command(slot, kFlashLock, 0), kOk);
    // One more transfer passes, then the camera is gone, so the command cannot complete its
    // exchange.
    k40sim_vanish_after(cam, 1);
    EXPECT_EQ(flash_command(slot, kFlashLock, 0), kTransferFailed);
}
