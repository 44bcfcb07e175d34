// Fixture of the K40 driver tests: the simulated USB bus (libvelmarix_sim_usb,
// linked ahead of the system libusb) with cameras added per test, and every
// driver slot closed again afterwards.
#pragma once

#include "k40/driver.h"
#include "k40sim.h"

#include <gtest/gtest.h>

#include <vector>

namespace k40test {

inline constexpr uint32_t kNewerFirmware = 0x01032016; // 1 March 2016
inline constexpr uint32_t kOlderFirmware = 0x15072014; // 15 July 2014

class K40Driver : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset() {
        for (int s = 0; s < orv::k40::kSlotCount; ++s) orv::k40::closeDevice(s);
        k40sim_remove_all();
    }

    int addCamera(uint32_t code = 1, uint32_t serial = 1000, uint32_t date = kNewerFirmware) {
        const int id = k40sim_add_camera(code, serial, date);
        EXPECT_GT(id, 0);
        return id;
    }

    // Opens the first free camera; the slot.
    int openFirst() {
        int slot = -1;
        EXPECT_EQ(orv::k40::openDevice(&slot, 0, 0, orv::k40::kOpenFirst), orv::k40::kOk);
        return slot;
    }

    static int usedSlots() {
        int n = 0;
        for (int s = 0; s < orv::k40::kSlotCount; ++s) n += orv::k40::slotUsable(s);
        return n;
    }

    // Flash commands the camera received, in order.
    static std::vector<k40sim_flash_event> flashEvents(int id) {
        std::vector<k40sim_flash_event> v(size_t(std::max(0, k40sim_flash_count(id))));
        for (size_t i = 0; i < v.size(); ++i) k40sim_flash_event_at(id, int(i), &v[i]);
        return v;
    }
};

} // namespace k40test
