// Finding, opening, selecting and closing K40 cameras on the simulated bus.
#include "k40_fixture.h"

#include <dlfcn.h>
#include <usb.h>

#include <cstring>
#include <string>

using namespace orv::k40;
using k40test::K40Driver;

// The libusb functions the library calls must be those of the simulated bus:
// a wrong link order would drive the real USB stack.
TEST(K40Interposer, LibusbFunctionsComeFromTheSimulatedBus) {
    Dl_info info{};
    // dladdr returns zero when it finds no loaded object for the address; otherwise dli_fname
    // names the library that the function came from.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&usb_bulk_read), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("velmarix_sim_usb"), std::string::npos) << info.dli_fname;
}

TEST_F(K40Driver, OpenFillsTheLowestSlotAndCloseReleasesTheCamera) {
    const int cam = addCamera();
    const int slot = openFirst();
    ASSERT_EQ(slot, 0);
    ASSERT_TRUE(slotUsable(slot));
    // Looks straight into the driver's slot table, because opening must also reset the per-slot
    // settings to their defaults.
    const DeviceEntry &e = device_container[slot];
    EXPECT_EQ(e.dx, defaultDirectionsX());
    EXPECT_EQ(e.dy, defaultDirectionsY());
    EXPECT_EQ(e.dz, defaultDirectionsZ());
    EXPECT_EQ(e.bilateral_status.load(), 0);
    EXPECT_EQ(e.bilateral_window.load(), 3);
    EXPECT_EQ(k40sim_is_claimed(cam), 1);
    // Opening resets the camera on the bus exactly once.
    EXPECT_EQ(k40sim_usb_resets(cam), 1);

    EXPECT_EQ(closeDevice(slot), kOk);
    EXPECT_FALSE(slotUsable(slot));
    EXPECT_EQ(k40sim_is_claimed(cam), 0);
    EXPECT_EQ(k40sim_open_handles(cam), 0);
    // A slot already closed gives the same code as the numbers just outside the table, whose slots
    // run from 0 to 9.
    EXPECT_EQ(closeDevice(slot), kCloseFailed);
    EXPECT_EQ(closeDevice(10), kCloseFailed);
    EXPECT_EQ(closeDevice(-1), kCloseFailed);
}

TEST_F(K40Driver, RepeatedOpensReachSuccessiveCamerasUntilNoneIsLeft) {
    const int a = addCamera(1, 1), b = addCamera(1, 2);
    int s0 = -1, s1 = -1, s2 = -1;
    // Flag value 0 opens the first available camera just as kOpenFirst does.
    ASSERT_EQ(openDevice(&s0, 0, 0, 0), kOk);
    ASSERT_EQ(openDevice(&s1, 0, 0, kOpenFirst), kOk);
    EXPECT_EQ(s0, 0);
    EXPECT_EQ(s1, 1);
    // Both cameras are held by this program itself, which counts as no device left, not as busy.
    EXPECT_EQ(openDevice(&s2, 0, 0, kOpenFirst), kNoDevice);
    EXPECT_EQ(k40sim_open_handles(a), 1);
    EXPECT_EQ(k40sim_open_handles(b), 1);
}

// Ten slots: the eleventh camera is refused and left as it was found.
TEST_F(K40Driver, EleventhCameraIsRefusedAndReleased) {
    std::vector<int> cams;
    for (int i = 0; i < 11; ++i) cams.push_back(addCamera(1, uint32_t(100 + i)));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(openFirst(), i);
    int slot = -1;
    EXPECT_EQ(openDevice(&slot, 0, 0, kOpenFirst), kNoDevice);
    // In the same full state k40_open names the reason, while openDevice reports kNoDevice.
    EXPECT_EQ(k40_open(&slot), kNoFreeSlot);
    EXPECT_EQ(k40sim_is_claimed(cams[10]), 0);
    EXPECT_EQ(k40sim_open_handles(cams[10]), 0);
    EXPECT_EQ(usedSlots(), 10);

    // A slot freed again takes the first camera not held.
    ASSERT_EQ(closeDevice(4), kOk);
    EXPECT_EQ(k40sim_is_claimed(cams[4]), 0);
    // Slot 4 is the lowest free one. Cameras 4 and 10 are both unheld, and the search takes the
    // earlier.
    EXPECT_EQ(openFirst(), 4);
    EXPECT_EQ(k40sim_is_claimed(cams[4]), 1);
    EXPECT_EQ(k40sim_is_claimed(cams[10]), 0);
}

TEST_F(K40Driver, CameraHeldByAnotherProgramIsSkippedAndNotLeftOpen) {
    const int held = addCamera(1, 1);
    const int free = addCamera(1, 2);
    k40sim_set_claimed_elsewhere(held, 1);
    const int slot = openFirst();
    uint32_t identity = 0;
    ASSERT_EQ(getRegister(slot, kRegIdentity, &identity), kOk);
    // Serial number 2 shows that the search went on past the held camera instead of stopping
    // there.
    EXPECT_EQ(identity & 0xFFFFF, 2u);
    // The driver may have had to open the held camera to find it taken; no handle to it may
    // remain.
    EXPECT_EQ(k40sim_open_handles(held), 0);
    EXPECT_EQ(k40sim_open_handles(free), 1);

    // Only the held camera is left: busy, not missing.
    int other = -1;
    EXPECT_EQ(openDevice(&other, 0, 0, kOpenFirst), kDeviceBusy);
    // Selecting by serial number must report busy as well, although the held camera's identity
    // could not be checked.
    EXPECT_EQ(openDevice(&other, 0, 1, kOpenSelect), kDeviceBusy);
    EXPECT_EQ(k40sim_open_handles(held), 0);
}

// A camera whose reset fails is not kept in a half-filled slot.
TEST_F(K40Driver, FailedResetLeavesNoSlotAndNoClaim) {
    // Both ways of opening have to undo the claim, the handle and the slot when the reset fails.
    for (int flags : {kOpenFirst, kOpenSelect}) {
        SCOPED_TRACE(flags);
        const int cam = addCamera();
        k40sim_set_reset_fails(cam, 1);
        int slot = -1;
        EXPECT_EQ(openDevice(&slot, 0, 0, flags), kTransferFailed);
        EXPECT_EQ(usedSlots(), 0);
        EXPECT_EQ(k40sim_is_claimed(cam), 0);
        EXPECT_EQ(k40sim_open_handles(cam), 0);
        // Removed so that the next round meets only its own camera.
        k40sim_remove_camera(cam);
    }
}

// A product code or serial number of 0 accepts whatever the camera has: (0, 0) selects the first
// camera.
struct SelectCase {
    int productCode;
    int serial;
    int expectedCamera; // index into the cameras, -1: none
};

class K40Select : public K40Driver, public ::testing::WithParamInterface<SelectCase> {};

// Cameras (product code, serial): (1, 100), (4, 200), (5, 200).
TEST_P(K40Select, KeepsTheFirstMatchAndClosesEveryOtherCandidate) {
    const SelectCase c = GetParam();
    const int cams[3] = {addCamera(1, 100), addCamera(4, 200), addCamera(5, 200)};
    // An arbitrary start value, so that the -2 expected when nothing matches must have been
    // written by openDevice.
    int slot = 77;
    const int r = openDevice(&slot, c.productCode, c.serial, kOpenSelect);
    if (c.expectedCamera < 0) {
        EXPECT_EQ(r, kNoDevice);
        EXPECT_EQ(slot, -2);
        EXPECT_EQ(usedSlots(), 0);
    } else {
        ASSERT_EQ(r, kOk);
        ASSERT_TRUE(slotUsable(slot));
        EXPECT_EQ(usedSlots(), 1);
        uint32_t identity = 0;
        ASSERT_EQ(getRegister(slot, kRegIdentity, &identity), kOk);
        uint32_t expected = 0;
        k40sim_get_register(cams[c.expectedCamera], 1, &expected);
        EXPECT_EQ(identity, expected);
    }
    // Reading an identity requires an open camera, so the candidates that lose must be closed
    // again. Only the match may keep a handle.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(k40sim_open_handles(cams[i]), i == c.expectedCamera ? 1 : 0) << "camera " << i;
    }
}

// (0, 200) fits two cameras and takes the earlier one. (4, 100) finds none: both numbers exist,
// but on different cameras, and one camera must match both.
INSTANTIATE_TEST_SUITE_P(Cases, K40Select,
                         ::testing::Values(SelectCase{0, 0, 0}, SelectCase{4, 0, 1}, SelectCase{0, 200, 1},
                                           SelectCase{5, 200, 2}, SelectCase{5, 0, 2}, SelectCase{2, 0, -1},
                                           SelectCase{4, 100, -1}, SelectCase{0, 300, -1}));

TEST_F(K40Driver, SelectionThatCannotReadTheIdentityClosesItsCandidates) {
    const int a = addCamera(1, 100), b = addCamera(4, 200);
    // Two bytes are too few for a register value, so this camera's identity cannot be read. The
    // result must be kReadFailed, because kNoDevice would claim that the camera had been ruled
    // out.
    k40sim_set_value_length(b, 2);
    int slot = -1;
    EXPECT_EQ(openDevice(&slot, 4, 0, kOpenSelect), kReadFailed);
    EXPECT_EQ(usedSlots(), 0);
    EXPECT_EQ(k40sim_open_handles(a), 0);
    EXPECT_EQ(k40sim_open_handles(b), 0);
    EXPECT_EQ(openDevice(nullptr, 4, 0, kOpenSelect), kInvalidSlot);
}

TEST_F(K40Driver, OtherFlagsDoNothing) {
    const int cam = addCamera();
    int slot = 5;
    // An unknown flag returns kOk without opening anything, so kOk alone does not prove that the
    // slot number was set; here it keeps its 5.
    EXPECT_EQ(openDevice(&slot, 0, 0, 4), kOk);
    EXPECT_EQ(slot, 5);
    EXPECT_EQ(k40sim_open_handles(cam), 0);
}

TEST_F(K40Driver, ReopenAfterAnUnreadFrameAnswersAfresh) {
    const int cam = addCamera();
    int slot = openFirst();
    // Leave an unread frame and register value behind, then open afresh.
    const uint8_t frameRead[8] = {8, 0, 0, 0, 0x40, 0, 0, 0};
    // Writes the command directly, since readFrame would also collect the answer and leave nothing
    // to drain.
    ASSERT_EQ(usb_bulk_write(device_container[slot].handle, kEndpointCommand,
                             reinterpret_cast<const char *>(frameRead), 8, 100), 8);
    ASSERT_EQ(closeDevice(slot), kOk);
    slot = openFirst();
    // The drain time-out on the frame endpoint shows that opening looked there for leftover data.
    EXPECT_EQ(k40sim_last_timeout(cam, kEndpointFrame), kDrainTimeoutFirstMs);
    uint32_t v = 0;
    EXPECT_EQ(getRegister(slot, 11, &v), kOk);
    // The register's own value comes back, not an answer left over from before the close.
    EXPECT_EQ(v, 1u);
}

TEST_F(K40Driver, InvalidSlotsAreRefused) {
    addCamera();
    uint32_t v = 0;
    float f = 0;
    uint8_t buf[8] = {};
    // -1 and 10 lie outside the table; 3 is within it but was never opened. The connected camera
    // makes no difference until a slot holds it.
    for (int slot : {-1, 3, 10}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(getRegister(slot, 0, &v), kInvalidSlot);
        EXPECT_EQ(setRegister(slot, 0, 0), kInvalidSlot);
        EXPECT_EQ(readFrame(slot, buf, sizeof buf), kInvalidSlot);
        EXPECT_EQ(getFPS(slot, &f), kInvalidSlot);
        EXPECT_EQ(setIntegrationTime(slot, 5, 0), kInvalidSlot);
        EXPECT_EQ(k40WriteToFlash(slot, buf, 8, kTargetFpn), kInvalidSlot);
        EXPECT_EQ(firmwareUpdate(slot, buf, 8), kInvalidSlot);
        EXPECT_EQ(saveSerial(slot, 1), kInvalidSlot);
        EXPECT_EQ(saveConfig(slot), kInvalidSlot);
        // These last three calls do not use kInvalidSlot: each reports a bad slot with a code of
        // its own, so callers cannot test for one common value.
        EXPECT_EQ(flash_command(slot, kFlashLock, 0), kTransferFailed);
        EXPECT_EQ(k40_clear_response(slot, 1), kNotInUse);
        EXPECT_EQ(closeDevice(slot), kCloseFailed);
    }
}
