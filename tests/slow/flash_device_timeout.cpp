// A device that never finishes storing an update: the library gives up after
// 300 s with (TimeOut, 80), and the handle still closes.
#include "flash_fixture.h"

namespace {

using namespace flashtest;

TEST(FlashSlow, DeviceThatStaysInProgressTimesOut) {
    Device d(cameraOptions(Control::Udp));
    d.cam.faults().flashStuck = true;
    Bytes data = content(1000);
    ORV_FlashUpdateConfig config{ORV_FlashTargetFirmware, 0, 0, data.data(), uint32_t(data.size())};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVflashUpdate(d.handle, &config, Reports::callback), ORV_StatusTimeOut);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(300));
    EXPECT_LT(took, std::chrono::seconds(320));
    EXPECT_EQ(Reports::get().all().back(), (std::pair<ORV_Status, int>{ORV_StatusTimeOut, 80}));
    EXPECT_EQ(Events::get().countPrefix("ORVflashUpdate: Timeout"), 1u);
    EXPECT_GE(Events::get().countPrefix("ORVflashUpdate: In progress"), 290u);
    // The handle is still usable, and closes (the fixture closes it).
    uint32_t value = 0;
    EXPECT_EQ(ORVreadRegister(d.handle, 6, &value, nullptr), ORV_StatusOk);
}

} // namespace
