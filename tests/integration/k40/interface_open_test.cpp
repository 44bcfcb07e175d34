// Opening and closing K40 cameras through ORVopen: selection by PON and
// serial number, the sequence length, calibration and zFactors files, and the
// open sequence's K40 row.
#include "k40_handle_fixture.h"

#include "k40/device_table.h"
#include "k40/calibration_file.h"
#include "k40/k40_interface.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace orv::k40;
using k40test::K40Handle;

namespace {

// Names are fixed rather than random, so each test has to use its own name and remove its file at
// the end.
std::string tempPath(const char *name) {
    return (std::filesystem::temp_directory_path() / (std::string("velmarix_k40_") + name)).string();
}

// Opening for output truncates, so a loop can reuse one path and no bytes of the previous case
// survive. An empty vector still creates the file, with length 0. The stream closes on return, so
// the data is on disk before the camera is opened.
void writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Stores the low byte first whatever the host's byte order: 0xF011 becomes 11 F0. There is no
// bounds check, so b must already hold at least at + 2 bytes.
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// A complete calibration file: divisor 1000, pixel p has (p % 7, -3, 1000).
std::vector<uint8_t> calibrationFile() {
    // The vector starts zero-filled, so header bytes that are not set below stay 0.
    std::vector<uint8_t> b(kCalibrationFileBytes);
    put16(b, 0, 0xF011);
    put16(b, 2, 0xB1AD);
    put16(b, 4, 1);
    put16(b, 10, 160);
    put16(b, 12, 120);
    put16(b, 16, 1000);
    // Each pixel takes six bytes from offset 50 on, three 16-bit words for x, y and z. Pixel 13
    // starts at 50 + 6 * 13 = 128, and the last one, 19199, ends at byte 115250.
    for (size_t p = 0; p < size_t(kPixelCount); ++p) {
        put16(b, 50 + 6 * p, uint16_t(p % 7));
        // Going through int16_t gives the two's complement word 0xFFFD, stored as FD FF. A reader
        // that took it as unsigned would get 65533 instead of -3.
        put16(b, 52 + 6 * p, uint16_t(int16_t(-3)));
        put16(b, 54 + 6 * p, 1000);
    }
    return b;
}

} // namespace

// One open attempt and its outcome. A null pon or a serial of 0 leaves that criterion out, and a
// null event means that no message is checked.
struct PonCase {
    const char *pon;
    uint32_t serial;
    ORV_Status status;
    int openedCamera; // index into the cameras added, -1 none
    const char *event;
};

// Cameras: code 1 serial 11, code 4 serial 44, code 5 serial 55.
TEST_F(K40Handle, PonAndSerialSelectTheCamera) {
    // When both criteria are given, one camera must meet both: "731-4408-1" with serial 44 fails
    // although each matches some camera. "731-4408" is not a known PON at all, while "742-5519-2"
    // is known but no such camera is attached, hence the different messages.
    const PonCase cases[] = {
        {"731-4408-1", 0, ORV_StatusOk, 0, "ORVopen K40: Connected"},
        {"753-4662-2", 0, ORV_StatusOk, 2, nullptr},
        {nullptr, 44, ORV_StatusOk, 1, nullptr},
        {"731-4662-1", 44, ORV_StatusOk, 1, nullptr},
        {"731-4408", 0, ORV_StatusDeviceUnreachable, -1, "ORVopen K40: Unrecognized PON"},
        {"742-5519-2", 0, ORV_StatusDeviceUnreachable, -1,
         "ORVopen K40: K40 with specified PON and/or serial number not found"},
        {"731-4408-1", 44, ORV_StatusDeviceUnreachable, -1,
         "ORVopen K40: K40 with specified PON and/or serial number not found"},
        {nullptr, 99, ORV_StatusDeviceUnreachable, -1,
         "ORVopen K40: K40 with specified PON and/or serial number not found"},
    };
    const int cams[3] = {addCamera(1, 11), addCamera(4, 44), addCamera(5, 55)};
    for (const PonCase &c : cases) {
        SCOPED_TRACE(std::string(c.pon ? c.pon : "(none)") + " serial " + std::to_string(c.serial));
        // Events pile up across opens, so without this a message from an earlier row could satisfy
        // a later check.
        events().clear();
        ORV_Config cfg = config();
        cfg.deviceType = ORV_DeviceTypeGenericUsb;
        cfg.pon = const_cast<char *>(c.pon);
        cfg.serialNumber = c.serial;
        EXPECT_EQ(open(cfg), c.status);
        if (c.event) {
            EXPECT_TRUE(sawEvent(c.event));
        }
        // Checks the cameras that were passed over too, so one that the search claimed and did not
        // let go again fails the test.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(k40sim_is_claimed(cams[i]), i == c.openedCamera ? 1 : 0);
        // Runs after refused opens as well. The slot count must be back at 0 either way, or later
        // rows would start with fewer free slots.
        close();
        EXPECT_EQ(usedSlots(), 0);
    }
}

// A camera that is there but cannot be used is not reported as missing.
TEST_F(K40Handle, HeldOrUnresettableCameraSaysWhy) {
    struct Case {
        bool claimed, resetFails;
        uint32_t serial; // 0: the first camera
        const char *event;
    };
    // Both faults are tried with and without a serial number, since the reason has to survive
    // either way of selecting the camera.
    const Case cases[] = {
        {true, false, 0, "ORVopen K40: K40 found but in use by another program"},
        {true, false, 5, "ORVopen K40: K40 found but in use by another program"},
        {false, true, 0, "ORVopen K40: K40 found but its USB reset failed"},
        {false, true, 5, "ORVopen K40: K40 found but its USB reset failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        // Every round gets a fresh camera, removed at its end, so exactly one is attached and it
        // carries only this round's fault.
        const int cam = addCamera(1, 5);
        k40sim_set_claimed_elsewhere(cam, c.claimed);
        k40sim_set_reset_fails(cam, c.resetFails);
        events().clear();
        ORV_Config cfg = config();
        cfg.serialNumber = c.serial;
        EXPECT_EQ(open(cfg), ORV_StatusDeviceUnreachable);
        EXPECT_TRUE(sawEvent(c.event));
        // A missing camera gives the same status, ORV_StatusDeviceUnreachable, so only the
        // messages tell the two situations apart.
        EXPECT_FALSE(sawEvent("ORVopen K40: No device found"));
        EXPECT_FALSE(sawEvent("ORVopen K40: K40 with specified PON and/or serial number not found"));
        EXPECT_EQ(usedSlots(), 0);
        k40sim_remove_camera(cam);
    }
}

TEST_F(K40Handle, NoCameraGivesNoDeviceFound) {
    EXPECT_EQ(open(config()), ORV_StatusDeviceUnreachable);
    EXPECT_TRUE(sawEvent("ORVopen K40: No device found"));
    // A failed open must not leave a handle behind that a later close would act on.
    EXPECT_EQ(handle_, nullptr);
}

// Device type 0 tries Ethernet first, then the K40 row.
TEST_F(K40Handle, AnyDeviceTypeReachesTheK40Row) {
    const int cam = addCamera(4, 7);
    ORV_Config cfg = config();
    cfg.deviceType = ORV_DeviceTypeAny;
    cfg.serialNumber = 7;
    // A fatal assertion, because the calls below need a valid handle.
    ASSERT_EQ(open(cfg), ORV_StatusOk);
    EXPECT_EQ(k40sim_is_claimed(cam), 1);
    ORV_DeviceInfo *info = nullptr;
    ASSERT_EQ(ORVgetDeviceInfo(handle_, &info), ORV_StatusOk);
    // Type and product order number both follow from the camera code 4 given to addCamera above.
    EXPECT_EQ(info->deviceType, 5035);
    EXPECT_STREQ(info->productOrderNumber, "731-4662-1");
    EXPECT_EQ(info->serialNumber, 7u);
    EXPECT_EQ(info->firmwareVersionMajor, 2u); // the simulated camera's 2.1.3
    EXPECT_EQ(info->firmwareVersionMinor, 1u);
    EXPECT_EQ(info->firmwareVersionPatch, 3u);
    // The library allocates the info, strings included, so it is released only after the last
    // check has read it.
    ORVfreeDeviceInfo(info);
}

TEST_F(K40Handle, OlderFirmwareReportsVersionOne) {
    addCamera(2, 5, k40test::kOlderFirmware);
    ASSERT_EQ(open(config()), ORV_StatusOk);
    ORV_DeviceInfo *info = nullptr;
    ASSERT_EQ(ORVgetDeviceInfo(handle_, &info), ORV_StatusOk);
    EXPECT_EQ(info->deviceType, 41924);
    EXPECT_STREQ(info->productOrderNumber, "742-5519-1");
    EXPECT_EQ(info->firmwareVersionMajor, 1u);
    EXPECT_EQ(info->firmwareVersionMinor, 0u);
    ORVfreeDeviceInfo(info);
}

// The value is capped first and refused afterwards: 20 becomes 12, 12 is written to register 11,
// and the open then fails because 12 is still above 1. Both messages are therefore expected from a
// single call.
TEST_F(K40Handle, AverageWindowLengthIsCappedAndRefusedAboveOne) {
    const int cam = addCamera();
    ORV_Config cfg = config();
    cfg.averageWindowLength = 20;
    EXPECT_EQ(open(cfg), ORV_StatusNotSupported);
    // The capped value is written back into the configuration passed to the open, which the
    // fixture keeps in config_. The local cfg still holds 20.
    EXPECT_EQ(config_.averageWindowLength, 12);
    EXPECT_EQ(reg(cam, 11), 12u);
    EXPECT_TRUE(sawEvent("ORVopen K40: averageWindowLength too high. Set to its maximum of 12"));
    EXPECT_TRUE(sawEvent("ORVopen K40: averageWindowLength currently not supported"));
    // Every sequence got the integration time again.
    for (unsigned s = 0; s < 12; ++s) EXPECT_EQ(reg(cam, 129 + 10 * s), 1000u) << s;
    EXPECT_EQ(usedSlots(), 0);

    // Opening the same camera again also shows that the refusal released it.
    cfg.averageWindowLength = 1;
    EXPECT_EQ(open(cfg), ORV_StatusOk);
    EXPECT_EQ(reg(cam, 11), 1u);
}

TEST_F(K40Handle, CalibrationFileReplacesTheDirectionTables) {
    addCamera();
    const std::string path = tempPath("calib_good.bin");
    writeFile(path, calibrationFile());
    ORV_Config cfg = config();
    cfg.calibFileName = const_cast<char *>(path.c_str());
    ASSERT_EQ(open(cfg), ORV_StatusOk);
    EXPECT_TRUE(sawEvent("ORVopen K40: custom lens calibration file applied"));
    const DeviceEntry &e = device_container[0];
    // Comes before the value checks, so that these read a table belonging to this camera and not
    // the default one.
    ASSERT_NE(e.dx, defaultDirectionsX());
    // Pixel 13 has x = 13 % 7 = 6, divided by the file's divisor 1000. The y value shows that the
    // sign is kept, and index 19199 that the table is read up to its last pixel.
    EXPECT_FLOAT_EQ(e.dx[13], 6 / 1000.0f);
    EXPECT_FLOAT_EQ(e.dy[13], -3 / 1000.0f);
    EXPECT_FLOAT_EQ(e.dz[19199], 1.0f);
    std::remove(path.c_str());
}

// Files that must be refused before any table is read: a wrong header word,
// files cut short (also within the header), and an empty file.
TEST_F(K40Handle, BadCalibrationFilesAreRefused) {
    addCamera();
    struct Bad {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    // Each variant starts from the good file and changes one thing, so a refusal can only come
    // from that change.
    std::vector<uint8_t> version2 = calibrationFile();
    put16(version2, 4, 2);
    std::vector<uint8_t> cut = calibrationFile();
    cut.resize(kCalibrationFileBytes - 1);
    std::vector<uint8_t> headerOnly = calibrationFile();
    // 50 bytes is exactly the part before the first pixel, so the header is complete but no
    // direction follows.
    headerOnly.resize(50);
    std::vector<uint8_t> shortHeader = calibrationFile();
    // Nine bytes end in the middle of a 16-bit word, before the size and divisor fields.
    shortHeader.resize(9);
    std::vector<uint8_t> longer = calibrationFile();
    // Surplus data is refused as well, so the length has to match exactly and not just be
    // sufficient.
    longer.push_back(0);
    std::vector<uint8_t> divisor0 = calibrationFile();
    // Every direction component is divided by this word, so 0 cannot be accepted even though the
    // length and the rest of the header are right.
    put16(divisor0, 16, 0);
    const Bad cases[] = {{"version 2", version2}, {"one byte short", cut}, {"header only", headerOnly},
                         {"9 bytes", shortHeader}, {"empty", {}}, {"one byte more", longer}, {"divisor 0", divisor0}};
    const std::string path = tempPath("calib_bad.bin");
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.what);
        events().clear();
        writeFile(path, c.bytes);
        ORV_Config cfg = config();
        cfg.calibFileName = const_cast<char *>(path.c_str());
        EXPECT_EQ(open(cfg), ORV_StatusInvalidParameter);
        EXPECT_TRUE(sawEvent("ORVopen K40: Invalid calibration file"));
        EXPECT_EQ(usedSlots(), 0);
    }
    std::remove(path.c_str());

    ORV_Config cfg = config();
    // A file that cannot be opened gives the same status as a malformed one but its own message.
    cfg.calibFileName = const_cast<char *>("/nonexistent/velmarix.calib");
    EXPECT_EQ(open(cfg), ORV_StatusInvalidParameter);
    EXPECT_TRUE(sawEvent("ORVopen K40: Could not open calibration file!"));
}

TEST_F(K40Handle, ZFactorsFilesEndTheOpenAsNotSupported) {
    addCamera();
    std::string complete = "# header\n";
    // One value per pixel, 160 * 120 = 19200. The "#" line before them must not be counted as a
    // value.
    for (int i = 0; i < 19200; ++i) complete += "1.5\n";
    struct Z {
        std::string text;
        const char *event;
    };
    // The open ends with the same status whether or not the file parses, so the parser's result
    // shows only in the events.
    const Z cases[] = {{complete, nullptr},
                       {complete + "2.0\n", "zFactors: Too many values"},
                       {"1.0\n2.0\n", "zFactors: End of file reached early"},
                       {"1.0\nabc\n", "zFactors: Parse error"}};
    const std::string path = tempPath("zfactors.txt");
    for (const Z &c : cases) {
        events().clear();
        // The temporary stream is closed at the end of this statement, so the text is complete
        // before the open reads it.
        std::ofstream(path) << c.text;
        ORV_Config cfg = config();
        cfg.zFactorsFileName = const_cast<char *>(path.c_str());
        EXPECT_EQ(open(cfg), ORV_StatusNotSupported);
        EXPECT_TRUE(sawEvent("ORVopen K40: zFactors currently not supported"));
        if (c.event) {
            EXPECT_TRUE(sawEvent(c.event)) << c.event;
        } else {
            // The colon matters: the refusal checked above says "zFactors currently", which this
            // text does not match.
            EXPECT_FALSE(sawEvent("zFactors: "));
        }
        EXPECT_EQ(usedSlots(), 0);
    }
    std::remove(path.c_str());
}
