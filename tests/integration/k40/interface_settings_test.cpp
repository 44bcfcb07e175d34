// K40 registers, library registers, settings on older and newer firmware,
// reset and configuration commands, flash updates and the USB discovery.
#include "k40_handle_fixture.h"

#include "k40/device_table.h"

#include <velmarix/discovery.h>
#include <velmarix/flash.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

using namespace orv::k40;
using k40test::K40Handle;

TEST_F(K40Handle, LibraryRegistersControlSmoothing) {
    addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    // Starts at a value that neither register returns, so a read that reports success without
    // storing anything is noticed.
    uint32_t v = 99;
    ASSERT_EQ(ORVreadRegister(handle_, 0x1E6, &v, nullptr), ORV_StatusOk);
    EXPECT_EQ(v, 3u);
    ASSERT_EQ(ORVreadRegister(handle_, 0x1E0, &v, nullptr), ORV_StatusOk);
    EXPECT_EQ(v, 0u);

    // A refused value must not end up in the register. The event carries the number, so the text
    // is compared with the 4 in it.
    v = 4;
    EXPECT_EQ(ORVwriteRegister(handle_, 0x1E6, &v, nullptr), ORV_StatusInvalidParameter);
    EXPECT_TRUE(sawEvent("ORVwriteRegister: Value invalid  (4)"));
    v = 7;
    ASSERT_EQ(ORVwriteRegister(handle_, 0x1E6, &v, nullptr), ORV_StatusOk);
    EXPECT_EQ(device_container[0].bilateral_window.load(), 7);
    // The register and the slot use different encodings: writing 8 sets bilateral_status to 1, and
    // reading gives 8 again.
    v = 8;
    ASSERT_EQ(ORVwriteRegister(handle_, 0x1E0, &v, nullptr), ORV_StatusOk);
    EXPECT_EQ(device_container[0].bilateral_status.load(), 1);
    // Cleared first, because v still holds the 8 just written and would hide a read that stores
    // nothing.
    v = 0;
    ASSERT_EQ(ORVreadRegister(handle_, 0x1E0, &v, nullptr), ORV_StatusOk);
    EXPECT_EQ(v, 8u);

    // A null count, as used above, means one register. Passing a count of 2 asks for a
    // multi-register access, which these registers refuse in both directions.
    uint32_t two[2] = {8, 8};
    uint32_t count = 2;
    EXPECT_EQ(ORVwriteRegister(handle_, 0x1E0, two, &count), ORV_StatusInvalidParameter);
    EXPECT_TRUE(sawEvent("ORVwriteRegister: Register imgProcConfig does not support multiwrite"));
    // The count is both input and output, so it is set again before every call that uses it. The
    // refused read below turns it into 0.
    count = 2;
    EXPECT_EQ(ORVreadRegister(handle_, 0x1E6, two, &count), ORV_StatusInvalidParameter);
    EXPECT_TRUE(sawEvent("ORVreadRegister: Register filterBilateralConfig2 does not support multiread"));
    EXPECT_EQ(count, 0u);

    // A reopened camera starts with smoothing off and window 3 again.
    close();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    ASSERT_EQ(ORVreadRegister(handle_, 0x1E0, &v, nullptr), ORV_StatusOk);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(device_container[0].bilateral_status.load(), 0);
}

TEST_F(K40Handle, RegisterAddressAndCountRules) {
    const int cam = addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    uint32_t data[10] = {};
    uint32_t count = 10;
    // Registers 250 to 255 can be read and 256 cannot, so 6 of the 10 are delivered. The count
    // reports those 6 although the call as a whole fails.
    EXPECT_EQ(ORVreadRegister(handle_, 250, data, &count), ORV_StatusDeviceUnreachable);
    EXPECT_EQ(count, 6u);
    EXPECT_TRUE(sawEvent("ORVreadRegister: Internal error  (-4)"));

    struct Case {
        uint32_t address, count;
        const char *event;
    };
    // The range check looks at the last address, not just the first: 0xFFFF with 2 registers would
    // reach 0x10000. Address 0x300 fits in 16 bits but belongs to no register, and the event
    // prints it in decimal as 768.
    const Case reads[] = {{0x10000, 1, "ORVreadRegister: Address overflow"},
                          {0xFFFF, 2, "ORVreadRegister: Address overflow"},
                          {5, 0, "ORVreadRegister: Length is 0"},
                          {0x300, 1, "ORVreadRegister: Not a register  (768)"}};
    for (const Case &c : reads) {
        count = c.count;
        EXPECT_EQ(ORVreadRegister(handle_, c.address, data, &count), ORV_StatusInvalidParameter) << c.event;
        // A refusal sets the count to 0, so a caller that looks only at the count does not take
        // stale data for results.
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(sawEvent(c.event)) << c.event;
    }
    // 0xFFFE with 3 registers ends at 0x10000, one too far. 0x1E1 lies right after the library
    // register 0x1E0 but is not a register itself.
    const Case writes[] = {{0x10000, 1, "ORVwriteRegister: Address overflow"},
                           {0xFFFE, 3, "ORVwriteRegister: Address overflow"},
                           {5, 0, "ORVwriteRegister: Length is 0"},
                           {0x1E1, 1, "ORVwriteRegister: Not a register  (481)"}};
    for (const Case &c : writes) {
        count = c.count;
        EXPECT_EQ(ORVwriteRegister(handle_, c.address, data, &count), ORV_StatusInvalidParameter) << c.event;
        EXPECT_TRUE(sawEvent(c.event)) << c.event;
    }

    // A multi-write stores each value and counts it; a read-only register
    // stops it.
    uint32_t values[3] = {11, 12, 13};
    count = 3;
    ASSERT_EQ(ORVwriteRegister(handle_, 40, values, &count), ORV_StatusOk);
    EXPECT_EQ(count, 3u);
    // Looks at the last of registers 40 to 42, which holds 13 only if address and value advance
    // together.
    EXPECT_EQ(reg(cam, 42), 13u);
    count = 3;
    EXPECT_EQ(ORVwriteRegister(handle_, 1, values, &count), ORV_StatusIllegalOperation);
    EXPECT_TRUE(sawEvent("ORVwriteRegister: Register is read only  (-16)"));
    // Register 1 is the first one of this write, so nothing has been stored when it is refused.
    EXPECT_EQ(count, 0u);
    // Makes the simulated camera itself answer with an error for register 44, which the library
    // has to translate into ORV_StatusInvalidParameter.
    k40sim_set_register_status(cam, 44, 4);
    EXPECT_EQ(ORVwriteRegister(handle_, 44, values, nullptr), ORV_StatusInvalidParameter);
}

TEST_F(K40Handle, IntegrationTimeGoesToEverySequence) {
    const int cam = addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    // Register 11 holds the number of sequences. With 3, registers 129, 139 and 149 are written,
    // and 159 has to keep the 1000 from the open.
    k40sim_set_register(cam, 11, 3);
    ASSERT_EQ(ORVsetIntegrationTime(handle_, 777), ORV_StatusOk);
    EXPECT_EQ(reg(cam, 129), 777u);
    EXPECT_EQ(reg(cam, 139), 777u);
    EXPECT_EQ(reg(cam, 149), 777u);
    EXPECT_EQ(reg(cam, 159), 1000u);
    uint32_t it = 0;
    ASSERT_EQ(ORVgetIntegrationTime(handle_, &it), ORV_StatusOk);
    EXPECT_EQ(it, 777u);
    // With no sequences the call succeeds but writes nothing, so register 129 keeps 777 rather
    // than taking the 5.
    k40sim_set_register(cam, 11, 0);
    EXPECT_EQ(ORVsetIntegrationTime(handle_, 5), ORV_StatusOk);
    EXPECT_EQ(reg(cam, 129), 777u);
}

TEST_F(K40Handle, FrameRateAndModulationFrequencyOnNewerFirmware) {
    const int cam = addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    // The register holds whole frames per second and the fraction is cut off, not rounded: 12.9
    // gives 12, which is also what reads back.
    ASSERT_EQ(ORVsetFrameRate(handle_, 12.9f), ORV_StatusOk);
    EXPECT_EQ(reg(cam, 127), 12u);
    float fps = 0;
    ASSERT_EQ(ORVgetFrameRate(handle_, &fps), ORV_StatusOk);
    EXPECT_EQ(fps, 12.0f);

    // Two sequences, whose registers 128 and 138 are preset to 5 so that the zeros expected below
    // can only come from the call. The frequency itself goes to register 118.
    k40sim_set_register(cam, 11, 2);
    k40sim_set_register(cam, 128, 5);
    k40sim_set_register(cam, 138, 5);
    ASSERT_EQ(ORVsetModulationFrequency(handle_, 30000000), ORV_StatusOk);
    EXPECT_EQ(reg(cam, 128), 0u);
    EXPECT_EQ(reg(cam, 138), 0u);
    EXPECT_EQ(reg(cam, 118), 30000000u);
    uint32_t mf = 0;
    ASSERT_EQ(ORVgetModulationFrequency(handle_, &mf), ORV_StatusOk);
    EXPECT_EQ(mf, 30000000u);
}

TEST_F(K40Handle, SettingsOnOlderFirmware) {
    const int cam = addCamera(1, 1000, k40test::kOlderFirmware);
    ASSERT_EQ(open(config()), ORV_StatusOk);
    EXPECT_EQ(ORVsetModulationFrequency(handle_, 20000000), ORV_StatusNotSupported);
    EXPECT_TRUE(sawEvent("ORVsetModulationFrequency: Not supported below firmware v2.0.0"));

    // Frame rate through the frame period register, not register 127.
    ASSERT_EQ(ORVsetFrameRate(handle_, 10), ORV_StatusOk);
    // 45 is the value register 127 has after the open, so it must not have moved. Register 131 is
    // only required to differ from 5555; the rate read back, within 0.1, shows whether the period
    // was right.
    EXPECT_EQ(reg(cam, 127), 45u);
    EXPECT_NE(reg(cam, 131), 5555u);
    float fps = 0;
    ASSERT_EQ(ORVgetFrameRate(handle_, &fps), ORV_StatusOk);
    EXPECT_NEAR(fps, 10.0f, 0.1f);

    // Global offset at 20 MHz (range 7494.811 mm).
    ASSERT_EQ(ORVsetGlobalOffset(handle_, -100.7f), ORV_StatusOk);
    EXPECT_EQ(reg(cam, 134), 7394u);
    float offset = 0;
    ASSERT_EQ(ORVgetGlobalOffset(handle_, &offset), ORV_StatusOk);
    EXPECT_EQ(offset, -100.0f);
    // A positive offset is stored as it is, but the read still subtracts the range: 100 - 7494.811
    // = -7394.811, cut to -7394. On this firmware a positive offset therefore does not read back
    // as set.
    ASSERT_EQ(ORVsetGlobalOffset(handle_, 100), ORV_StatusOk);
    EXPECT_EQ(reg(cam, 134), 100u);
    ASSERT_EQ(ORVgetGlobalOffset(handle_, &offset), ORV_StatusOk);
    EXPECT_EQ(offset, -7394.0f);
    // Zero is the exception to that subtraction and reads back as 0, not as -7494.
    ASSERT_EQ(ORVsetGlobalOffset(handle_, 0), ORV_StatusOk);
    ASSERT_EQ(ORVgetGlobalOffset(handle_, &offset), ORV_StatusOk);
    EXPECT_EQ(offset, 0.0f);
}

TEST_F(K40Handle, GlobalOffsetOnNewerFirmware) {
    const int cam = addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    // With this value in register 130 the call has to give up before it writes an offset. The
    // transfer count proves it, since a write would add a third transfer.
    k40sim_set_register(cam, 130, 12000000);
    const long before = k40sim_out_transfers(cam);
    EXPECT_EQ(ORVsetGlobalOffset(handle_, 50), ORV_StatusRuntimeError);
    EXPECT_EQ(k40sim_out_transfers(cam) - before, 2); // reads of registers 2 and 130 only

    k40sim_set_register(cam, 130, 20000000);
    // A marker: newer firmware takes the offset in register 124, so a write to 134, as on older
    // firmware, would overwrite the 9.
    k40sim_set_register(cam, 134, 9);
    ASSERT_EQ(ORVsetGlobalOffset(handle_, -25.5f), ORV_StatusOk);
    // Stored as a signed number in two's complement without adding the range. -25.5 is cut towards
    // zero to -25.
    EXPECT_EQ(int32_t(reg(cam, 124)), -25);
    EXPECT_EQ(reg(cam, 134), 9u);
    // Reading uses register 134, not the 124 that was written. The simulated camera does not carry
    // the value over, as the 9 above shows, so the test puts it there.
    k40sim_set_register(cam, 134, uint32_t(-25));
    float offset = 0;
    ASSERT_EQ(ORVgetGlobalOffset(handle_, &offset), ORV_StatusOk);
    EXPECT_EQ(offset, -25.0f);
}

// A firmware version and whether the reset and the default configuration are accepted on it.
struct ResetCase {
    unsigned major, minor, patch;
    bool accepted;
};

// Reset and default configuration need firmware 2.1 or later; 3.0 releases
// have them too.
TEST_F(K40Handle, ResetNeedsFirmwareTwoOneOrLater) {
    const int cam = addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    // 1.9 and 3.0 are there to catch a check that compares the parts separately: 1.9 has a high
    // enough minor number but must fail, and 3.0 has a minor number below 1 but must pass.
    const ResetCase cases[] = {{2, 0, 5, false}, {1, 9, 0, false}, {2, 1, 0, true}, {3, 0, 2, true}};
    for (const ResetCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch));
        events().clear();
        // Register 56 packs the version with the patch in the low 6 bits, the minor number in the
        // next 5 and the major number above: 2.1.0 is 2 * 2048 + 64 = 4160. It changes while the
        // camera is open, so the commands have to read it afresh on each call.
        k40sim_set_register(cam, 56, c.major << 11 | c.minor << 6 | c.patch);
        // Only the difference counts, because the counter also includes resets from earlier
        // rounds.
        const long resets = k40sim_device_resets(cam);
        EXPECT_EQ(ORVsendReset(handle_), c.accepted ? ORV_StatusOk : ORV_StatusNotSupported);
        EXPECT_EQ(k40sim_device_resets(cam) - resets, c.accepted ? 1 : 0);
        if (!c.accepted) {
            EXPECT_TRUE(sawEvent("ORVsendReset: Not supported, firmware too old"));
        }
        // 3 is neither the default nor left over from the call before, so afterwards 45 means
        // restored and 3 means untouched.
        k40sim_set_register(cam, 127, 3);
        EXPECT_EQ(ORVrestoreDefaultConfig(handle_), c.accepted ? ORV_StatusOk : ORV_StatusNotSupported);
        EXPECT_EQ(reg(cam, 127), c.accepted ? 45u : 3u);
    }
}

namespace {
// At namespace scope because the progress callback has no user pointer to pass a destination
// through. Tests clear it before each update they check.
std::vector<std::pair<ORV_Status, int>> progressSeen;
int onProgress(ORV_Status s, uint8_t percent) {
    progressSeen.emplace_back(s, percent);
    return 0;
}
} // namespace

// A refused size or target leaves frame rate and integration time untouched,
// and progress reports (Ok, 0) before the refusal, as for any update.
TEST_F(K40Handle, RefusedFlashUpdatesChangeNothing) {
    const int cam = addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    // As long as the largest size tried below, so that no case claims more bytes than the buffer
    // has.
    std::vector<uint8_t> data(38401, 0x5A);
    struct Case {
        ORV_FlashTarget target;
        uint32_t size;
        ORV_Status status;
        const char *event;
    };
    // Sizes above and below the required length are both refused. 6 and 7 leave remainders 2 and 3
    // when divided by 4. The last row passes a number cast to the target type, so an unexpected
    // value must be handled as well.
    const Case cases[] = {
        {ORV_FlashTargetFpn, 38401, ORV_StatusInvalidParameter, "The FPN file size must be exactly 38400"},
        {ORV_FlashTargetFppn, 100, ORV_StatusInvalidParameter, "The FPPN file size must be exactly 38400"},
        {ORV_FlashTargetWiggling, 4097, ORV_StatusInvalidParameter, "The wiggling file size must be exactly 4096"},
        {ORV_FlashTargetFirmware, 6, ORV_StatusInvalidParameter, "The firmware file size must be a multiple of 4"},
        {ORV_FlashTargetFirmware, 7, ORV_StatusInvalidParameter, "The firmware file size must be a multiple of 4"},
        {ORV_FlashTargetArea11, 16, ORV_StatusNotSupported, nullptr},
        {ORV_FlashTarget(200), 16, ORV_StatusNotSupported, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "target " << int(c.target) << " size " << c.size);
        progressSeen.clear();
        events().clear();
        ORV_FlashUpdateConfig f{};
        f.target = c.target;
        f.data = data.data();
        f.dataLen = c.size;
        EXPECT_EQ(ORVflashUpdate(handle_, &f, onProgress), c.status);
        if (c.event) {
            EXPECT_TRUE(sawEvent(c.event));
        }
        // Compares the whole sequence, so an extra or a missing report also fails. The final
        // report carries the same status as the return value, at 0 percent.
        EXPECT_EQ(progressSeen, (std::vector<std::pair<ORV_Status, int>>{{ORV_StatusOk, 0}, {c.status, 0}}));
        EXPECT_EQ(reg(cam, 127), 45u);
        EXPECT_EQ(reg(cam, 129), 1000u);
        // No flash command may reach the camera, so the refusal has to come before the first one.
        EXPECT_EQ(k40sim_flash_count(cam), 0);
    }
}

TEST_F(K40Handle, FlashUpdateProgramsAndRestoresSettings) {
    const int cam = addCamera();
    ASSERT_EQ(open(config()), ORV_StatusOk);
    // 30 and 700 differ from the 45 and 1000 set by the open, so finding them afterwards shows
    // that the saved values came back and not the defaults.
    k40sim_set_register(cam, 127, 30);
    k40sim_set_register(cam, 129, 700);
    std::vector<uint8_t> wiggling(4096);
    // A pattern that wraps at 256, for example index 37 gives 259 - 256 = 3, so neighbouring bytes
    // differ.
    for (size_t i = 0; i < wiggling.size(); ++i) wiggling[i] = uint8_t(i * 7);
    ORV_FlashUpdateConfig f{};
    f.target = ORV_FlashTargetWiggling;
    f.data = wiggling.data();
    f.dataLen = 4096;
    progressSeen.clear();
    ASSERT_EQ(ORVflashUpdate(handle_, &f, onProgress), ORV_StatusOk);
    EXPECT_EQ(progressSeen, (std::vector<std::pair<ORV_Status, int>>{{ORV_StatusOk, 0}, {ORV_StatusOk, 100}}));
    // The wiggling table was programmed (its encoding is the driver's).
    EXPECT_GE(k40sim_flash_programmed(cam, 16, nullptr, 0), 4096);
    EXPECT_EQ(reg(cam, 127), 30u);
    EXPECT_EQ(reg(cam, 129), 700u);

    // A failed programming step still restores the settings.
    k40sim_set_flash_status(cam, 0x14, 1);
    std::vector<uint8_t> fpn(38400, 3);
    f.target = ORV_FlashTargetFpn;
    f.data = fpn.data();
    f.dataLen = 38400;
    progressSeen.clear();
    EXPECT_EQ(ORVflashUpdate(handle_, &f, onProgress), ORV_StatusRuntimeError);
    // Only the last report is compared: a failure ends with its status at 0 percent and never
    // reaches 100.
    EXPECT_EQ(progressSeen.back(), (std::pair<ORV_Status, int>{ORV_StatusRuntimeError, 0}));
    EXPECT_TRUE(sawEvent("ORVflashUpdate: Failed to update"));
    EXPECT_EQ(reg(cam, 127), 30u);
    EXPECT_EQ(reg(cam, 129), 700u);

    progressSeen.clear();
    // Unlike an update, a read is refused without a preceding (Ok, 0), so the list holds a single
    // entry.
    EXPECT_EQ(ORVflashRead(handle_, &f, onProgress), ORV_StatusNotSupported);
    EXPECT_EQ(progressSeen, (std::vector<std::pair<ORV_Status, int>>{{ORV_StatusNotSupported, 0}}));
}

namespace {
// Guards found, because the search calls onFound while the test is waiting for results.
std::mutex foundMutex;
std::condition_variable foundCv;
std::vector<std::pair<int32_t, uint32_t>> found; // device type, serial
// Copies the two numbers it needs and does not keep the info pointer. The notification wakes the
// test, which then compares the number of entries with what it expects.
void onFound(void *, ORV_DeviceInfo *info) {
    std::lock_guard lock(foundMutex);
    found.emplace_back(info->deviceType, info->serialNumber);
    foundCv.notify_all();
}
} // namespace

TEST_F(K40Handle, DiscoveryReportsCamerasOfTheWantedType) {
    const int cams[3] = {addCamera(1, 11), addCamera(4, 44), addCamera(5, 55)};
    struct Case {
        int32_t type;
        std::set<uint32_t> serials;
    };
    // Codes 4 and 5 share device type 5035, code 1 has 41924, and the generic USB type matches all
    // three.
    const Case cases[] = {{5035, {44, 55}}, {ORV_DeviceTypeGenericUsb, {11, 44, 55}}, {41924, {11}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        {
            std::lock_guard lock(foundMutex);
            found.clear();
        }
        ORV_DiscoveryConfig dc;
        ORVinitDiscoveryConfig(&dc);
        dc.deviceType = c.type;
        ORV_DiscoveryHandle *d = nullptr;
        ASSERT_EQ(ORVstartDiscovery(&dc, onFound, nullptr, &d), ORV_StatusOk);
        // All three cameras end up held open by the search.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits for all three slots even if only one camera matches. Stopping sooner could end the
        // search before it reached a camera of another type, and a wrong report of it would go
        // unnoticed.
        while (usedSlots() < 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
            std::unique_lock lock(foundMutex);
            // The condition is also tested before waiting, so reports that came in earlier are not
            // missed. A timeout does not fail here; the comparison of the serial sets below does.
            foundCv.wait_for(lock, std::chrono::seconds(5), [&] { return found.size() >= c.serials.size(); });
        }
        // Must come before found is read without the lock below, which relies on no further
        // callbacks after the stop.
        ASSERT_EQ(ORVstopDiscovery(&d), ORV_StatusOk);
        std::set<uint32_t> serials;
        for (auto &[type, serial] : found) {
            serials.insert(serial);
            if (c.type == 5035) {
                EXPECT_EQ(type, 5035);
            }
        }
        // A set ignores order and repeats, so this checks which cameras were reported, not how
        // often.
        EXPECT_EQ(serials, c.serials);
        // The search held every camera open, also those it did not report, so stopping has to free
        // all slots and USB handles.
        EXPECT_EQ(usedSlots(), 0);
        for (int cam : cams) EXPECT_EQ(k40sim_open_handles(cam), 0);
    }
}

// Stopping while the search waits for more cameras returns promptly.
TEST_F(K40Handle, DiscoveryStopsWithoutCameras) {
    ORV_DiscoveryConfig dc;
    ORVinitDiscoveryConfig(&dc);
    dc.deviceType = 41924;
    ORV_DiscoveryHandle *d = nullptr;
    ASSERT_EQ(ORVstartDiscovery(&dc, onFound, nullptr, &d), ORV_StatusOk);
    // Added only after the search has started, so it is found only if the search keeps looking for
    // new cameras.
    const int cam = addCamera(2, 22);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (k40sim_is_claimed(cam) != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above also ends on its time limit, so this tells a claimed camera from a timeout.
    EXPECT_EQ(k40sim_is_claimed(cam), 1);
    EXPECT_EQ(ORVstopDiscovery(&d), ORV_StatusOk);
    // Stopping clears the caller's pointer, so the ended search cannot be used by mistake.
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(k40sim_open_handles(cam), 0);
}
