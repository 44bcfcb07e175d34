// Fixture of the K40 interface tests: cameras on the simulated USB bus, opened
// through ORVopen, with every event text collected.
#pragma once

#include "event_capture.h"
#include "k40_fixture.h"

#include <velmarix/velmarix.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace k40test {

class K40Handle : public K40Driver {
protected:
    void SetUp() override {
        K40Driver::SetUp();
        events().clear();
    }
    void TearDown() override {
        close();
        K40Driver::TearDown();
    }

    // ORVclose leaves the client's variable as it is.
    ORV_Status close() {
        if (!handle_) return ORV_StatusOk;
        const ORV_Status s = ORVclose(&handle_);
        if (s == ORV_StatusOk) handle_ = nullptr;
        return s;
    }

    // Every event text, in the shared capture (events arrive on the
    // library's threads too).
    static testsupport::EventCapture &events() { return testsupport::EventCapture::global(); }
    static void onEvent(void *handle, ORV_Status status, const char *text) {
        events().record(handle, status, text);
    }
    // Whether an event starting with `text` arrived.
    static bool sawEvent(const std::string &text) { return events().countPrefix(text) > 0; }

    ORV_Config config() {
        ORV_Config c;
        ORVinitConfig(&c);
        c.deviceType = 41924;
        c.infoEventEx = onEvent;
        c.verbosity = 10;
        return c;
    }

    ORV_Status open(ORV_Config c) {
        close();
        config_ = c;
        return ORVopen(&config_, &handle_);
    }

    uint32_t reg(int cam, unsigned address) {
        uint32_t v = 0;
        k40sim_get_register(cam, address, &v);
        return v;
    }

    ORV_Config config_{};
    ORV_WrapperInst *handle_ = nullptr;
};

} // namespace k40test
