// K40 registers and settings: camera registers through the driver, the two
// library registers of distance smoothing, integration time, frame rate,
// modulation frequency and global offset for older and newer firmware, reset
// and configuration commands, device information and flash updates.
#include "k40/k40_interface.h"
#include "core/records.h"

#include "core/events.h"
#include "core/flash_progress.h"
#include "support/guard.h"
#include "k40/depth.h"
#include "k40/driver.h"
#include "support/platform.h"

#include <velmarix/modulation.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace orv::k40;

namespace {

// The null count selects the single-register path of ORVK40readRegister, which stores one value in
// *value. Addresses from 256 up follow the same rules there as for an outside caller.
ORV_Status readOne(ORV_WrapperInst *handle, uint32_t address, uint32_t *value) {
    return ORVK40readRegister(handle, address, value, nullptr);
}
// The value arrives by copy, so its address can be handed to ORVK40writeRegister, which takes a
// pointer. With a null count that function writes exactly one register.
ORV_Status writeOne(ORV_WrapperInst *handle, uint32_t address, uint32_t value) {
    return ORVK40writeRegister(handle, address, &value, nullptr);
}

// Reads register 2 and tells newer firmware from older.
ORV_Status firmwareIsNewer(ORV_WrapperInst *handle, bool *newer) {
    // Register 2 holds the date as day, month, year in hexadecimal digits: 0x16072014 is
    // rearranged to 0x20140716 and counts as newer, while 0x15072014 becomes 0x20140715 and does
    // not, since the comparison is strict.
    uint32_t date = 0;
    // A failed read leaves *newer untouched, so callers must look at the status before they use
    // the flag.
    if (ORV_Status s = readOne(handle, 2, &date); s != ORV_StatusOk) return s;
    *newer = isNewerFirmware(date);
    return ORV_StatusOk;
}

// The unambiguous range in millimetres at modulation frequency f.
float unambiguousRangeMm(uint32_t f) { return (1.0f / float(f)) * 299792448.0f * 0.5f * 1000.0f; }

// Turns a driver code from a failed register write into a library status and raises the matching
// event, with the driver code as its argument. The caller must have ruled out kOk first. A
// read-only register gets its own status, so that it can be told apart from a bad address or
// value.
ORV_Status writeFailure(ORV_WrapperInst *handle, int b) {
    switch (b) {
    case kRegisterStatus4:
    case kRegisterStatus2:
    case kRegisterStatus32:
    case kAddressTooHigh:
    case -18:
        orv::event(handle, orv::level::kFrameAssembly, ORV_StatusInvalidParameter, "ORVwriteRegister: Internal error", b);
        return ORV_StatusInvalidParameter;
    case kRegisterReadOnly:
        orv::event(handle, orv::level::kFrameAssembly, ORV_StatusIllegalOperation, "ORVwriteRegister: Register is read only", b);
        return ORV_StatusIllegalOperation;
    default:
        orv::event(handle, orv::level::kFrameAssembly, ORV_StatusUnknown, "ORVwriteRegister: Unrecognized error", b);
        return ORV_StatusUnknown;
    }
}

// Reset and default configuration need firmware 2.1 or later. (The check
// "major above 1 and minor not 0" would also refuse every x.0 release after
// 2.0, such as 3.0.2, which has the commands.)
bool supportsCommandRegister(const ORV_DeviceInfo &info) {
    // 2.0.x is refused, 2.1.0 and 3.0.2 pass. Firmware that ORVK40getDeviceInfo finds to be older
    // is given version 1.0.0 there, so it is refused here as well.
    return info.firmwareVersionMajor > 2 || (info.firmwareVersionMajor == 2 && info.firmwareVersionMinor >= 1);
}

// Shared path of reset and default configuration: it reads the device information for the firmware
// version, then writes the command to register 54. The text in tooOld is the event shown when the
// version is too low; nothing is written in that case.
ORV_Status commandRegister(ORV_WrapperInst *handle, uint32_t command, const char *tooOld) {
    ORV_DeviceInfo *raw = nullptr;
    // On failure ORVK40getDeviceInfo hands out no record, so the early return has nothing to free.
    if (ORV_Status s = ORVK40getDeviceInfo(handle, &raw); s != ORV_StatusOk) return s;
    // Ownership is taken at once, so that both the refusal and the normal return release the
    // record.
    const DeviceInfoPtr info(raw);
    const bool ok = supportsCommandRegister(*info);
    if (!ok) {
        orv::event(handle, orv::level::kDetail, ORV_StatusNotSupported, tooOld);
        return ORV_StatusNotSupported;
    }
    // The status tells that the register write was accepted. Nothing here waits for the camera to
    // carry out the command.
    return writeOne(handle, 54, command);
}

// Callers may pass a null callback, so the test is made here once instead of at each report.
void report(ORV_ProgressReport progress, ORV_Status s, uint8_t percent) {
    if (progress) progress(s, percent);
}

} // namespace

// Reads one register when count is null, or *count registers in a row otherwise. With a count,
// *count ends as the number of values stored in data, so after a failure partway through the
// caller knows how many entries are valid.
ORV_Status ORVK40readRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *count) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst || !data) return ORV_StatusInvalidParameter;
        // This check comes before the split on count because both forms need it. It also keeps
        // address small enough for the range sum further down.
        if (address > 0xFFFF) {
            if (count) *count = 0;
            orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVreadRegister: Address overflow");
            return ORV_StatusInvalidParameter;
        }
        if (!count) {
            // Addresses below 256 belong to the camera and go to the driver. Above that, just the
            // two library registers exist.
            if (address < 256) {
                const int b = getRegister(inst->slot, address, data);
                if (b != kOk) {
                    orv::event(handle, orv::level::kFrameAssembly, ORV_StatusDeviceUnreachable, "ORVreadRegister: Internal error", b);
                    return ORV_StatusDeviceUnreachable;
                }
                return ORV_StatusOk;
            }
            // The library registers are answered from the atomics in the record, without a driver
            // call, so they can be read even while slot is -1.
            if (address == kRegImgProcConfig) *data = inst->imgProcConfig.load();
            else if (address == kRegFilterBilateralConfig2) *data = inst->filterBilateralConfig2.load();
            else {
                orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVreadRegister: Not a register", int32_t(address));
                return ORV_StatusInvalidParameter;
            }
            return ORV_StatusOk;
        }
        // The requested length has to be saved before *count is cleared, because from here on
        // *count is the number of registers done.
        const uint32_t n = *count;
        *count = 0;
        // The sum is made in 64 bits because n may be as large as 0xFFFFFFFF: address 1 plus that
        // length would wrap to 0 in 32 bits and pass. The end is exclusive, so address 0xFFFF with
        // length 1 gives 0x10000 and is accepted.
        if (uint64_t(address) + n > 0x10000) {
            orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVreadRegister: Address overflow");
            return ORV_StatusInvalidParameter;
        }
        if (n == 0) {
            orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVreadRegister: Length is 0");
            return ORV_StatusInvalidParameter;
        }
        // The start address alone picks this branch. A read of 10 registers from 250 passes 250 to
        // 259 to the driver, and the library registers are not reached from this loop.
        if (address < 256) {
            for (uint32_t i = 0; i < n; ++i) {
                const int b = getRegister(inst->slot, address + i, &data[i]);
                if (b != kOk) {
                    orv::event(handle, orv::level::kFrameAssembly, ORV_StatusDeviceUnreachable, "ORVreadRegister: Internal error", b);
                    return ORV_StatusDeviceUnreachable;
                }
                // Counted after the driver has succeeded. If the third of five reads fails, *count
                // is 2 and data[0] and data[1] are filled.
                ++*count;
            }
            return ORV_StatusOk;
        }
        if (address == kRegImgProcConfig || address == kRegFilterBilateralConfig2) {
            const bool img = address == kRegImgProcConfig;
            // The two library registers have no readable neighbours (0x1E0 and 0x1E6 are not
            // adjacent), so a longer read is refused as a whole, with *count left at 0.
            if (n > 1) {
                orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter,
                      img ? "ORVreadRegister: Register imgProcConfig does not support multiread"
                          : "ORVreadRegister: Register filterBilateralConfig2 does not support multiread");
                return ORV_StatusInvalidParameter;
            }
            *data = img ? inst->imgProcConfig.load() : inst->filterBilateralConfig2.load();
            *count = 1;
            return ORV_StatusOk;
        }
        orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVreadRegister: Not a register", int32_t(address));
        return ORV_StatusInvalidParameter;
    });
}

// Mirror of ORVK40readRegister: a null count writes data[0] alone, otherwise *count values from
// data go to consecutive registers, and *count comes back as the number written. The values in
// data are not changed.
ORV_Status ORVK40writeRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *count) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst || !data) return ORV_StatusInvalidParameter;
        // Both forms share this test. Without a count the address limit is enough; with one, the
        // 64-bit sum keeps a huge length from wrapping round to a small end address.
        if (address > 0xFFFF || (count && uint64_t(address) + *count > 0x10000)) {
            if (count) *count = 0;
            orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVwriteRegister: Address overflow");
            return ORV_StatusInvalidParameter;
        }
        if (count && *count == 0) {
            orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVwriteRegister: Length is 0");
            return ORV_StatusInvalidParameter;
        }
        // The length must be taken before the next line clears *count for use as the progress
        // counter.
        const uint32_t n = count ? *count : 1;
        if (count) *count = 0;
        if (address < 256) {
            for (uint32_t i = 0; i < n; ++i) {
                const int b = setRegister(inst->slot, address + i, data[i]);
                // Registers written before the failing one keep their new values; there is no
                // rollback. *count, when given, tells how many those are.
                if (b != kOk) return writeFailure(handle, b);
                if (count) ++*count;
                // Register 25 is looked at after its write has succeeded, and the event is
                // information that does not alter the result. The test uses address + i, so it
                // also fires when 25 lies inside a longer write, for example the second value of a
                // write that starts at 24.
                if (address + i == 25 && data[i] != 0 && inst->captureThread.joinable())
                    orv::event(handle, orv::level::kFrameAssembly, ORV_StatusInformation,
                          "ORVK40writeRegister: Be aware, captureThread is capturing frames and 'free run mode' is "
                          "off -> timeouts occur and delay communications");
            }
            return ORV_StatusOk;
        }
        if (address == kRegImgProcConfig) {
            if (n != 1) {
                orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter,
                      "ORVwriteRegister: Register imgProcConfig does not support multiwrite");
                return ORV_StatusInvalidParameter;
            }
            // The whole word is kept so that a later read returns it as written, although one bit
            // of it is acted on here.
            inst->imgProcConfig = data[0];
            // Bit 3 switches the driver's bilateral filter: 0x8 or 0xF turns it on, 0x7 turns it
            // off.
            setBilateralStatus(inst->slot, (data[0] & 0x8) ? 1 : 0);
            if (count) *count = 1;
            return ORV_StatusOk;
        }
        if (address == kRegFilterBilateralConfig2) {
            if (n != 1) {
                orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter,
                      "ORVwriteRegister: Register filterBilateralConfig2 does not support multiwrite");
                return ORV_StatusInvalidParameter;
            }
            // The window must be 3, 5 or 7. The test comes before the store, so a refused value
            // leaves both the record and the driver as they were. It also makes the narrowing to
            // uint8_t below lossless.
            if (data[0] != 3 && data[0] != 5 && data[0] != 7) {
                orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVwriteRegister: Value invalid", int32_t(data[0]));
                return ORV_StatusInvalidParameter;
            }
            inst->filterBilateralConfig2 = data[0];
            setBilateralWindow(inst->slot, uint8_t(data[0]));
            if (count) *count = 1;
            return ORV_StatusOk;
        }
        orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVwriteRegister: Not a register", int32_t(address));
        return ORV_StatusInvalidParameter;
    });
}

// Applies one integration time to all sequences of the camera. Register 11 gives their number, so
// the loop follows the current configuration; a count of 0 sets nothing and still returns Ok.
ORV_Status ORVK40setIntegrationTime(ORV_WrapperInst *handle, uint32_t value) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        uint32_t n = 0;
        if (ORV_Status s = readOne(handle, 11, &n); s != ORV_StatusOk) return s;
        for (uint32_t seq = 0; seq < n; ++seq) {
            // A failure at sequence 2 leaves sequences 0 and 1 with the new time, since the loop
            // stops without undoing them.
            const int b = setIntegrationTime(inst->slot, value, int(seq));
            if (b != kOk) {
                orv::event(handle, orv::level::kSetting, ORV_StatusDeviceUnreachable, "ORVsetIntegrationTime: Internal error", b);
                return ORV_StatusDeviceUnreachable;
            }
        }
        return ORV_StatusOk;
    });
}

// Sequence 0 stands for all of them, which holds after ORVK40setIntegrationTime because that
// writes the same time to each.
ORV_Status ORVK40getIntegrationTime(ORV_WrapperInst *handle, uint32_t *value) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst || !value) return ORV_StatusInvalidParameter;
        const int b = getIntegrationTime(inst->slot, value, 0);
        if (b != kOk) {
            orv::event(handle, orv::level::kSetting, ORV_StatusDeviceUnreachable, "ORVgetIntegrationTime: Internal error", b);
            return ORV_StatusDeviceUnreachable;
        }
        return ORV_StatusOk;
    });
}

// Newer firmware takes the rate as a whole number in register 127; older firmware needs the
// driver's setFPS. The register 2 read that decides this is made on each call.
ORV_Status ORVK40setFrameRate(ORV_WrapperInst *handle, float fps) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        bool newer = false;
        if (ORV_Status s = firmwareIsNewer(handle, &newer); s != ORV_StatusOk) return s;
        // The fraction is dropped, not rounded: 29.97 is written as 29, and 0.5 as 0.
        if (newer) return writeOne(handle, 127, uint32_t(int32_t(std::trunc(fps))));
        const int b = setFPS(inst->slot, fps);
        if (b != kOk) {
            orv::event(handle, orv::level::kSetting, ORV_StatusDeviceUnreachable, "ORVsetFrameRate: Internal error", b);
            return ORV_StatusDeviceUnreachable;
        }
        return ORV_StatusOk;
    });
}

// Uses the same firmware split as ORVK40setFrameRate, so a value is read back from where it was
// written. On newer firmware the result is a whole number: after setting 29.97 this returns 29.
ORV_Status ORVK40getFrameRate(ORV_WrapperInst *handle, float *fps) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst || !fps) return ORV_StatusInvalidParameter;
        bool newer = false;
        if (ORV_Status s = firmwareIsNewer(handle, &newer); s != ORV_StatusOk) return s;
        if (newer) {
            uint32_t v = 0;
            if (ORV_Status s = readOne(handle, 127, &v); s != ORV_StatusOk) return s;
            *fps = float(int32_t(v));
            return ORV_StatusOk;
        }
        const int b = getFPS(inst->slot, fps);
        if (b != kOk) {
            orv::event(handle, orv::level::kSetting, ORV_StatusDeviceUnreachable, "ORVgetFrameRate: Internal error", b);
            return ORV_StatusDeviceUnreachable;
        }
        return ORV_StatusOk;
    });
}

// All checks come before the first write, so a frequency or camera that is refused keeps its
// settings. The accepted value is then written in three steps whose order matters: clear one
// register per sequence, pause, write register 118.
ORV_Status ORVK40setModulationFrequency(ORV_WrapperInst *handle, uint32_t value) {
    return orv::guard([&]() -> ORV_Status {
        if (!instOf(handle)) return ORV_StatusInvalidParameter;
        bool newer = false;
        if (ORV_Status s = firmwareIsNewer(handle, &newer); s != ORV_StatusOk) return s;
        if (!newer) {
            orv::event(handle, orv::level::kFailure, ORV_StatusNotSupported, "ORVsetModulationFrequency: Not supported below firmware v2.0.0");
            return ORV_StatusNotSupported;
        }
        ORV_DeviceInfo *raw = nullptr;
        if (ORV_Status s = ORVK40getDeviceInfo(handle, &raw); s != ORV_StatusOk) return s;
        // The temporary owner frees the record at the end of this statement. The type is copied
        // out first, so raw must not be used after this line.
        const int32_t type = DeviceInfoPtr(raw)->deviceType;
        uint32_t valid = 0;
        int32_t index = 0;
        // The list of permitted frequencies depends on the device type, which is why the device
        // information was needed. Only the NotSupported status raises an event here; other
        // failures are just passed on.
        if (ORV_Status s = ORVgetValidModFreq(type, value, &valid, &index); s != ORV_StatusOk) {
            if (s == ORV_StatusNotSupported)
                orv::event(handle, orv::level::kSetting, ORV_StatusNotSupported, "ORVsetModulationFrequency: Not supported for this deviceType",
                      type);
            return s;
        }
        uint32_t n = 0;
        if (ORV_Status s = readOne(handle, 11, &n); s != ORV_StatusOk) return s;
        // The registers lie 10 apart: with two sequences, 128 and 138 are set to 0. A failed write
        // ends the call before register 118 is touched.
        for (uint32_t seq = 0; seq < n; ++seq)
            if (ORV_Status s = writeOne(handle, 128 + 10 * seq, 0); s != ORV_StatusOk) return s;
        // The calling thread sleeps here, so callers must expect this function to take noticeably
        // longer than a plain register write.
        ORVmsleep(1000);
        return writeOne(handle, 118, value);
    });
}

// Reads register 130 on older and newer firmware alike, although ORVK40setModulationFrequency
// writes register 118.
ORV_Status ORVK40getModulationFrequency(ORV_WrapperInst *handle, uint32_t *value) {
    return orv::guard([&]() -> ORV_Status {
        if (!instOf(handle) || !value) return ORV_StatusInvalidParameter;
        return readOne(handle, 130, value);
    });
}

// The offset is stored in two ways. Newer firmware has one signed register per modulation
// frequency; older firmware has the single register 134, where a negative offset is moved up by
// the unambiguous range. Both need the current frequency, so register 130 is read first.
ORV_Status ORVK40setGlobalOffset(ORV_WrapperInst *handle, float offset) {
    return orv::guard([&]() -> ORV_Status {
        if (!instOf(handle)) return ORV_StatusInvalidParameter;
        bool newer = false;
        if (ORV_Status s = firmwareIsNewer(handle, &newer); s != ORV_StatusOk) return s;
        uint32_t f = 0;
        if (ORV_Status s = readOne(handle, 130, &f); s != ORV_StatusOk) return s;
        // Truncation goes toward zero, so -12.7 becomes -12. The step through int32_t gives
        // negative values a defined two's complement form when they are turned into uint32_t for
        // the register.
        const auto mm = int32_t(std::trunc(offset));
        if (newer) {
            // The order of this table is part of the register layout: entry i belongs to register
            // 120 + i, so 5 MHz uses 120 and 30 MHz uses 126.
            static constexpr uint32_t kFreqs[7] = {5000000, 7500000, 10000000, 15000000,
                                                   20000000, 25000000, 30000000};
            int reg = -1;
            for (int i = 0; i < 7; ++i)
                if (kFreqs[i] == f) reg = 120 + i;
            // A frequency outside the table has no offset register. The call stops before any
            // write.
            if (reg < 0) return ORV_StatusRuntimeError;
            if (ORV_Status s = writeOne(handle, uint32_t(reg), uint32_t(mm)); s != ORV_StatusOk) return s;
            ORVmsleep(1000);
            // Writes back the frequency read at the start, so its value stays the same. It comes
            // after the new offset and the pause.
            if (ORV_Status s = writeOne(handle, 130, f); s != ORV_StatusOk) return s;
            // A zero offset is also put into register 134, the register from which
            // ORVK40getGlobalOffset reads.
            if (mm == 0) return writeOne(handle, 134, 0);
            return ORV_StatusOk;
        }
        if (offset >= 0) return writeOne(handle, 134, uint32_t(mm));
        if (f == 0) return ORV_StatusRuntimeError; // no range without a frequency
        // At 30 MHz the range is about 4996.54 mm, so an offset of -100 gives 4896.54 and is
        // stored as 4896.
        return writeOne(handle, 134, uint32_t(int32_t(std::trunc(unambiguousRangeMm(f) + offset))));
    });
}

// Reads register 134 for both kinds of firmware and undoes the storage form of the older one.
// *offset is written only on success.
ORV_Status ORVK40getGlobalOffset(ORV_WrapperInst *handle, float *offset) {
    return orv::guard([&]() -> ORV_Status {
        if (!instOf(handle) || !offset) return ORV_StatusInvalidParameter;
        bool newer = false;
        if (ORV_Status s = firmwareIsNewer(handle, &newer); s != ORV_StatusOk) return s;
        uint32_t v = 0;
        if (ORV_Status s = readOne(handle, 134, &v); s != ORV_StatusOk) return s;
        // The register is read as a signed number: 0xFFFFFF9C gives -100.
        if (newer) {
            *offset = float(int32_t(v));
            return ORV_StatusOk;
        }
        uint32_t f = 0;
        if (ORV_Status s = readOne(handle, 130, &f); s != ORV_StatusOk) return s;
        float x = float(int32_t(v));
        // Zero means no offset and is returned as it is. Subtracting the range from it would
        // report a large negative offset instead.
        if (x != 0) {
            if (f == 0) return ORV_StatusRuntimeError;
            // Reverses the shift made for negative offsets: 4896 at 30 MHz gives about -100.54,
            // which the truncation below turns into -100.
            x = x - unambiguousRangeMm(f);
        }
        *offset = std::trunc(x);
        return ORV_StatusOk;
    });
}

// The null check comes first so that a missing handle is told apart from old firmware. The command
// word goes to register 54 through commandRegister.
ORV_Status ORVK40sendReset(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        if (!instOf(handle)) return ORV_StatusInvalidParameter;
        return commandRegister(handle, 0xF0000000u, "ORVsendReset: Not supported, firmware too old");
    });
}

// Differs from ORVK40sendReset in the command word and the event text; the firmware check and the
// register are the same.
ORV_Status ORVK40restoreDefaultConfig(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        if (!instOf(handle)) return ORV_StatusInvalidParameter;
        return commandRegister(handle, 0x0F000000u, "ORVrestoreDefaultConfig: Not supported, firmware too old");
    });
}

// Saving goes through the driver and not through register 54, so the firmware version is not
// checked here.
ORV_Status ORVK40writeCurrentConfigToNvm(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        const int b = saveConfig(inst->slot);
        if (b != kOk) {
            orv::event(handle, orv::level::kFrameAssembly, ORV_StatusRuntimeError, "ORVflashUpdate: Internal error", b);
            return ORV_StatusRuntimeError;
        }
        return ORV_StatusOk;
    });
}

// Builds a new record from registers 0, 1, 2 and, for newer firmware, 56. On success the caller
// owns it and must release it, as DeviceInfoPtr does. Once the arguments are accepted, *out is
// null unless the call succeeds.
ORV_Status ORVK40getDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **out) {
    return orv::guard([&]() -> ORV_Status {
        if (!instOf(handle) || !out) return ORV_StatusInvalidParameter;
        *out = nullptr;
        // Zeroed memory matters: fields not set below stay 0 or null, such as the order number of
        // an unknown product and the minor and patch numbers of older firmware. The owner frees a
        // half-filled record on each early return.
        DeviceInfoPtr info(static_cast<ORV_DeviceInfo *>(std::calloc(1, sizeof(ORV_DeviceInfo))));
        if (!info) return ORV_StatusOutOfMemory;
        uint32_t r0 = 0, r1 = 0, r2 = 0;
        // Register 2 is read here directly and not through firmwareIsNewer, which would cost the
        // same read without keeping the value.
        for (auto [a, v] : {std::pair{0u, &r0}, std::pair{1u, &r1}, std::pair{2u, &r2}})
            if (ORV_Status s = readOne(handle, a, v); s != ORV_StatusOk) return s;
        info->infoWord2 = r0;
        // Register 1 is split into 12 bits of product code and 20 bits of serial number.
        // 0x00400123 gives code 4, which is the 731-4662-1 row with device type 5035, and serial
        // number 0x123, or 291.
        info->serialNumber = r1 & 0xFFFFF;
        const uint32_t code = r1 >> 20;
        // The lower bound keeps code 0 from turning into a huge index at code - 1. Code 0 and
        // codes above the table size are treated as a generic USB device.
        if (code >= 1 && code <= kProducts.size()) {
            const Product &p = kProducts[code - 1];
            info->deviceType = p.deviceType;
            // The record gets its own copy of the text, so it does not point into the constant
            // table.
            info->productOrderNumber = strdup(p.pon);
            if (!info->productOrderNumber) return ORV_StatusOutOfMemory;
        } else {
            info->deviceType = ORV_DeviceTypeGenericUsb;
        }
        if (isNewerFirmware(r2)) {
            uint32_t v = 0;
            if (ORV_Status s = readOne(handle, 56, &v); s != ORV_StatusOk) return s;
            // The version is packed as 5 bits major, 5 bits minor and 6 bits patch. 0x1045 is
            // 2.1.5: 0x1045 >> 11 is 2, (0x1045 >> 6) & 0x1F is 1, and the low 6 bits are 5.
            info->firmwareVersionMajor = (v >> 11) & 0x1F;
            info->firmwareVersionMinor = (v >> 6) & 0x1F;
            info->firmwareVersionPatch = v & 0x3F;
        } else {
            info->firmwareVersionMajor = 1;
        }
        *out = info.release();
        return ORV_StatusOk;
    });
}

namespace {

// What a flash update of config's target sends: the size the data must have
// (0 for firmware, any multiple of 4) and the driver's target, or the reason
// it is refused with its event text (none for an unknown target).
struct FlashPlan {
    uint32_t size = 0;
    uint8_t target = 0;
    // Ok means the update may go ahead. With any other status, size and target carry no meaning.
    ORV_Status refusal = ORV_StatusOk;
    const char *refusalText = nullptr;
};
// Looks at the configuration alone and does not talk to the camera, so it can run before any
// setting is changed.
FlashPlan flashPlan(const ORV_FlashUpdateConfig *config) {
    FlashPlan p;
    // Stays null for firmware, which turns off the exact size check after the switch.
    const char *sizeText = nullptr;
    switch (config->target) {
    case ORV_FlashTargetFirmware:
        // Firmware of 6 bytes is refused, 8 bytes pass.
        if (config->dataLen % 4 != 0)
            return {0, 0, ORV_StatusInvalidParameter, "The firmware file size must be a multiple of 4"};
        p.target = kTargetFirmware;
        break;
    case ORV_FlashTargetWiggling:
        p = {4096, kTargetWiggling}, sizeText = "The wiggling file size must be exactly 4096";
        break;
    case ORV_FlashTargetFpn: p = {38400, kTargetFpn}, sizeText = "The FPN file size must be exactly 38400"; break;
    case ORV_FlashTargetFppn: p = {38400, kTargetFppn}, sizeText = "The FPPN file size must be exactly 38400"; break;
    default: return {0, 0, ORV_StatusNotSupported, nullptr};
    }
    if (sizeText && config->dataLen != p.size) return {0, 0, ORV_StatusInvalidParameter, sizeText};
    // Refuses a length without data, so that the driver is not given a null pointer to read from.
    // The refusal has no text, so the caller gets the status without an event.
    if (config->dataLen != 0 && !config->data) return {0, 0, ORV_StatusInvalidParameter, nullptr};
    return p;
}

} // namespace

// Runs a flash update in the calling thread: check the plan, lower frame rate and integration
// time, send the data, then restore both settings for the calibration targets. The callback gets 0
// percent until the final 100; no steps in between are reported.
ORV_Status orv::k40::flashUpdateWithProgress(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config,
                                             ORV_ProgressReport progress) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst || !config) {
            report(progress, ORV_StatusInvalidParameter, 0);
            return ORV_StatusInvalidParameter;
        }
        // Progress starts before anything can be refused, so that every
        // update shows (Ok, 0) and then its outcome. The target and the size
        // are checked before the camera is slowed down for the transfer, so
        // that a refused update changes nothing.
        report(progress, ORV_StatusOk, 0);
        const FlashPlan plan = flashPlan(config);
        if (plan.refusal != ORV_StatusOk) {
            report(progress, plan.refusal, 0);
            if (plan.refusalText)
                orv::event(handle, orv::level::kSetting, plan.refusal, plan.refusalText, int32_t(config->dataLen));
            return plan.refusal;
        }
        const uint32_t wantSize = plan.size;
        const uint8_t flashTarget = plan.target;

        float fps = 0;
        uint32_t it = 0;
        // Each old value is read before it is overwritten, since it is needed for the restore. The
        // chain runs a step only if the one before it succeeded, and s keeps the first failure.
        ORV_Status s = ORVK40getFrameRate(handle, &fps);
        if (s == ORV_StatusOk) s = ORVK40setFrameRate(handle, 5);
        if (s == ORV_StatusOk) s = ORVK40getIntegrationTime(handle, &it);
        if (s == ORV_StatusOk) s = ORVK40setIntegrationTime(handle, 100);
        if (s != ORV_StatusOk) {
            report(progress, s, 0);
            return s;
        }

        // Firmware has its own driver call and takes its length from the configuration, because
        // its plan has no fixed size.
        if (config->target == ORV_FlashTargetFirmware) {
            if (firmwareUpdate(inst->slot, config->data, config->dataLen) == kOk) {
                report(progress, ORV_StatusOk, 100);
                return ORV_StatusOk;
            }
            orv::event(handle, orv::level::kFrameAssembly, ORV_StatusRuntimeError, "ORVflashUpdate: Failed to update");
            report(progress, ORV_StatusRuntimeError, 0);
            return ORV_StatusRuntimeError;
        }
        // The result is kept and not tested yet, so that the camera gets its settings back even
        // when the write failed.
        const int written = k40WriteToFlash(inst->slot, config->data, wantSize, flashTarget);
        // A frame rate that cannot be restored raises a warning and does not end the call.
        if (ORVK40setFrameRate(handle, fps) != ORV_StatusOk)
            orv::event(handle, orv::level::kAlways, ORV_StatusWarning, "ORVflashUpdate: Cannot restore frame-rate");
        // Unlike the frame rate, a failed restore of the integration time makes the whole call
        // fail, even if the data was written.
        if (ORV_Status r = ORVK40setIntegrationTime(handle, it); r != ORV_StatusOk) {
            orv::event(handle, orv::level::kAlways, ORV_StatusWarning, "ORVflashUpdate: Cannot restore integration time");
            orv::event(handle, orv::level::kFrameAssembly, r, "ORVflashUpdate: Failed to update");
            report(progress, ORV_StatusRuntimeError, 0);
            return r;
        }
        // With the settings back in place, the outcome of the write itself decides the result.
        if (written != kOk) {
            orv::event(handle, orv::level::kFrameAssembly, ORV_StatusRuntimeError, "ORVflashUpdate: Failed to update");
            report(progress, ORV_StatusRuntimeError, 0);
            return ORV_StatusRuntimeError;
        }
        report(progress, ORV_StatusOk, 100);
        return ORV_StatusOk;
    });
}

// Takes the callback that belongs to the current call and passes it on explicitly, so the shared
// function does not depend on where the callback came from.
ORV_Status ORVK40flashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config) {
    return flashUpdateWithProgress(handle, config, orvFlashProgressOfThisCall());
}

// Neither argument is looked at, so the answer is the same for a null handle. The callback still
// gets the outcome, so a caller that waits on progress is told of the refusal.
ORV_Status ORVK40flashRead(ORV_WrapperInst *, ORV_FlashUpdateConfig *) {
    report(orvFlashProgressOfThisCall(), ORV_StatusNotSupported, 0);
    return ORV_StatusNotSupported;
}
