// The K40 interface: opening a camera (selection by PON and serial number,
// lens calibration file, zFactors file, frame queue, sequence length), the
// capture thread or on-demand reads that turn raw frames into ORV_Frame records, the
// frame mode, the library parameters and the close. Every frame passes the
// one fan-out.
#include "k40/k40_interface.h"

#include "core/events.h"
#include "core/thread.h"
#include "support/guard.h"
#include "k40/depth.h"
#include "k40/driver.h"
#include "k40/raw_frame.h"
#include "recording/recording.h"
#include "core/fanout.h"
#include "support/platform.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

using namespace orv::k40;

namespace {

void event(ORV_WrapperInst *handle, uint8_t level, ORV_Status status, const char *text, int32_t value = 0) {
    ORVinfoEventHelper(orvSink(handle), level, status, text, value);
}

uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// 13-bit two's complement in 1/16 degrees.
float temperature(uint32_t word) {
    int32_t v = int32_t(word);
    if (word & 0x1000) v = int32_t(word | 0xFFFFE000u);
    return float(v) * 0.0625f;
}

// A buffer for a channel, from malloc (the frame takes it over).
template <typename T>
T *allocChannel(size_t bytes) {
    return static_cast<T *>(std::malloc(bytes));
}

ORV_Status insert(ORV_Frame *frame, ORV_ChannelId id, uint32_t xRes, uint32_t yRes, ORV_DataFormat format,
                  ORV_Unit unit, uint32_t it, uint32_t mf, void *data, uint32_t len) {
    return ORVinsertChannelDataIntoFrame(frame, id, uint16_t(xRes), uint16_t(yRes), format, unit, it, mf,
                                         static_cast<uint8_t *>(data), len);
}

bool modeIn(int32_t mode, std::initializer_list<int32_t> modes) {
    for (int32_t m : modes)
        if (m == mode) return true;
    return false;
}

// Replaces the pixels of every sub-image by the test pattern: output pixel k
// holds k; a distance sub-image also gets the modulation frequency that makes
// one raw step one millimetre.
void applyTestPattern(std::span<uint8_t> raw, unsigned subImages) {
    for (unsigned i = 0; i < subImages; ++i) {
        uint8_t *sub = raw.data() + size_t(i) * kSubImageBytes;
        uint8_t *pix = sub + kSubImageHeaderBytes;
        for (int r = 0; r < kImageHeight; ++r)
            for (int j = 0; j < kImageWidth; ++j) {
                const uint16_t v = uint16_t(r * kImageWidth + (kImageWidth - 1 - j));
                pix[2 * size_t(r * kImageWidth + j)] = uint8_t(v);
                pix[2 * size_t(r * kImageWidth + j) + 1] = uint8_t(v >> 8);
            }
        const uint32_t type = src_data_container_header_pos_ntohs(raw, i, kHeaderWordImageType);
        if (type == kSubImageDistance) {
            static constexpr uint8_t kMf[4] = {0x00, 0x22, 0xE6, 0xA5};
            std::memcpy(sub + 4 * kHeaderWordModulationFrequency, kMf, 4);
        }
    }
}

// Reads and builds one frame. The caller owns *out.
ORV_Status getFrameInstant(ORV_WrapperInst *handle, ORV_Frame **out) {
    *out = nullptr;
    K40Inst *inst = instOf(handle);
    if (!inst) return ORV_StatusInvalidParameter;
    if (inst->closing.load()) {
        event(handle, orv::level::kDetail, ORV_StatusIllegalOperation, "getFrameInstant: Instance is closing");
        return ORV_StatusIllegalOperation;
    }
    std::lock_guard lock(inst->handleMutex);
    const uint32_t size = inst->rawDataSize.load();
    std::vector<uint8_t> raw(size);
    const int code = readFrame(inst->slot, raw.data(), size);
    if (code == kShortFrame) {
        event(handle, orv::level::kTransport, ORV_StatusTimeOut, "ORVgetFrameInstant: Timeout getting frame", code);
        return ORV_StatusTimeOut;
    }
    if (code != kOk) {
        event(handle, orv::level::kTransport, ORV_StatusDeviceUnreachable, "ORVgetFrameInstant: Error getting frame", code);
        return ORV_StatusDeviceUnreachable;
    }
    auto *frame = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
    if (!frame) return ORV_StatusOutOfMemory;
    const std::span<const uint8_t> data(raw);
    auto word = [&](unsigned sub, unsigned w) { return src_data_container_header_pos_ntohs(data, sub, w); };
    if (isNewerFirmware(word(0, 2))) {
        frame->firmwareVersionMajor = uint8_t((inst->firmwareVersion >> 11) & 0x1F);
        frame->firmwareVersionMinor = uint8_t((inst->firmwareVersion >> 6) & 0x1F);
        frame->firmwareVersionPatch = uint8_t(inst->firmwareVersion & 0x3F);
    } else {
        frame->firmwareVersionMajor = 1;
    }
    frame->temperature1 = temperature(word(0, 16));
    frame->temperature2 = temperature(word(0, 17));
    frame->temperature3 = temperature(word(0, 18));
    frame->frameCounter = word(0, 106);
    frame->timeStamp = word(0, 107) * 1000u;
    frame->sequenceCounter = uint8_t(word(0, 11));

    const unsigned n = std::min<unsigned>(size / uint32_t(kSubImageBytes), kMaxSubImages);
    int index[6] = {-1, -1, -1, -1, -1, -1};
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t type = word(i, kHeaderWordImageType);
        if (type >= 1 && type <= 5) index[type] = int(i);
    }
    if (handle->testPattern.load() != 0) applyTestPattern(raw, n);

    const int32_t mode = inst->frameMode.load();
    const int slot = inst->slot;
    auto res = [&](int type, unsigned w) { return word(unsigned(index[type]), w); };
    constexpr uint32_t kF = kFloatImageBytes, kU = kU16ImageBytes;

    // X, Y, Z.
    if (index[1] >= 0 && modeIn(mode, {ORV_FrameModeXYZ, ORV_FrameModeXYZAmp, ORV_FrameModeXYZAmpFlags})) {
        float *x = allocChannel<float>(kF), *y = allocChannel<float>(kF), *z = allocChannel<float>(kF);
        if (!x || !y || !z) {
            std::free(x), std::free(y), std::free(z);
            event(handle, orv::level::kFrameAssembly, ORV_StatusOutOfMemory, "ORVgetFrameInstant: Error allocating for channels (XYZ)");
        } else if (int c = calc3Dcoordinates(slot, raw.data(), size, x, y, z, nullptr); c != kDepthOk) {
            std::free(x), std::free(y), std::free(z);
            event(handle, orv::level::kFrameAssembly, ORV_StatusRuntimeError, "ORVgetFrameInstant: Error creating frame (XYZ)", c);
        } else {
            const ORV_ChannelId ids[3] = {ORV_ChannelIdX, ORV_ChannelIdY, ORV_ChannelIdZ};
            float *arrays[3] = {x, y, z};
            const char *texts[3] = {"ORVgetFrameInstant: Error adding channel (X)",
                                    "ORVgetFrameInstant: Error adding channel (Y)",
                                    "ORVgetFrameInstant: Error adding channel (Z)"};
            for (int k = 0; k < 3; ++k) {
                const ORV_Status s = insert(frame, ids[k], res(1, 5), res(1, 4), ORV_DataFormatFloat32, ORV_UnitMeter,
                                            res(1, 97), res(1, 98), arrays[k], kF);
                if (s != ORV_StatusOk) {
                    std::free(arrays[k]);
                    event(handle, orv::level::kFrameAssembly, s, texts[k]);
                }
            }
        }
    }
    // Distance (or raw phase).
    if (index[1] >= 0 &&
        modeIn(mode, {ORV_FrameModeCurrentConfig, ORV_FrameModeDistAmp, ORV_FrameModeDistAmpFlags})) {
        const bool phase = inst->outputPhase.load() != 0;
        float *d = allocChannel<float>(kF);
        if (!d) {
            event(handle, orv::level::kFrameAssembly, ORV_StatusOutOfMemory, "ORVgetFrameInstant: Error allocating for channel (dist)");
        } else if (int c = calcDistances(slot, raw.data(), size, d, kF, phase ? kDistanceRawPhase : kDistanceMetres,
                                         nullptr);
                   c != kDepthOk) {
            std::free(d);
            event(handle, orv::level::kFrameAssembly, ORV_StatusOk, "ORVgetFrameInstant: Error creating frame (dist)", c);
        } else if (ORV_Status s = insert(frame, phase ? ORV_ChannelIdPhase : ORV_ChannelIdDistance, res(1, 5),
                                         res(1, 4), ORV_DataFormatFloat32, phase ? ORV_UnitUnitLess : ORV_UnitMeter,
                                         res(1, 97), res(1, 98), d, kF);
                   s != ORV_StatusOk) {
            std::free(d);
            event(handle, orv::level::kFrameAssembly, s, "ORVgetFrameInstant: Error adding channel (dist)");
        }
    }
    // Amplitude.
    if (index[2] >= 0 && modeIn(mode, {ORV_FrameModeCurrentConfig, ORV_FrameModeDistAmp, ORV_FrameModeDistAmpFlags,
                                       ORV_FrameModeXYZAmp, ORV_FrameModeXYZAmpFlags})) {
        float *a = allocChannel<float>(kF);
        if (!a) {
            event(handle, orv::level::kFrameAssembly, ORV_StatusOutOfMemory, "ORVgetFrameInstant: Error allocating for channel (amp)");
        } else if (int c = calcAmplitudes(raw.data(), size, a, kF, nullptr); c != kDepthOk) {
            std::free(a);
            event(handle, orv::level::kFrameAssembly, ORV_StatusOk, "ORVgetFrameInstant: Error creating frame (amp)", c);
        } else if (ORV_Status s = insert(frame, ORV_ChannelIdAmplitude, res(2, 5), res(2, 4), ORV_DataFormatFloat32,
                                         ORV_UnitUnitLess, res(2, 97), res(2, 98), a, kF);
                   s != ORV_StatusOk) {
            std::free(a);
            event(handle, orv::level::kFrameAssembly, s, "ORVgetFrameInstant: Error creating frame (amp)");
        }
    }
    // Flags.
    if (index[4] >= 0 &&
        modeIn(mode, {ORV_FrameModeCurrentConfig, ORV_FrameModeDistAmpFlags, ORV_FrameModeXYZAmpFlags})) {
        auto *f = allocChannel<uint32_t>(kF);
        if (!f) {
            event(handle, orv::level::kFrameAssembly, ORV_StatusOutOfMemory, "ORVgetFrameInstant: Error allocating for channel (flags)");
        } else if (int c = calcFlags(raw.data(), size, f, kF, nullptr); c != kDepthOk) {
            std::free(f);
            event(handle, orv::level::kFrameAssembly, ORV_StatusOk, "ORVgetFrameInstant: Error creating frame (flags)", c);
        } else if (ORV_Status s = insert(frame, ORV_ChannelIdFlags, res(4, 5), res(4, 4), ORV_DataFormatUInt32,
                                         ORV_UnitUnitLess, res(4, 97), res(4, 98), f, kF);
                   s != ORV_StatusOk) {
            std::free(f);
            event(handle, orv::level::kFrameAssembly, s, "ORVgetFrameInstant: Error creating frame (flags)");
        }
    }
    // Intensities.
    if (index[3] >= 0 && modeIn(mode, {ORV_FrameModeCurrentConfig, ORV_FrameModeIntensities})) {
        auto *v = allocChannel<uint16_t>(kU);
        if (!v) {
            event(handle, orv::level::kFrameAssembly, ORV_StatusOutOfMemory, "ORVgetFrameInstant: Error allocating for channel (intens)");
        } else if (int c = calc_intensities(raw.data(), size, v, kU); c != kDepthOk) {
            std::free(v);
            event(handle, orv::level::kFrameAssembly, ORV_StatusOk, "ORVgetFrameInstant: Error creating frame (intens)", c);
        } else if (ORV_Status s = insert(frame, ORV_ChannelIdIntensities, res(3, 5), res(3, 4), ORV_DataFormatUInt16,
                                         ORV_UnitUnitLess, res(3, 97), res(3, 98), v, kU);
                   s != ORV_StatusOk) {
            std::free(v);
            event(handle, orv::level::kFrameAssembly, s, "ORVgetFrameInstant: Error creating frame (intens)");
        }
    }
    // The four raw phases; their header words come from sub-image 0.
    if (index[5] >= 0 && modeIn(mode, {ORV_FrameModeCurrentConfig, ORV_FrameModeRawPhases})) {
        const ORV_ChannelId ids[4] = {ORV_ChannelIdPhase0, ORV_ChannelIdPhase90, ORV_ChannelIdPhase180,
                                      ORV_ChannelIdPhase270};
        for (int i = 0; i < 4; ++i) {
            auto *p = allocChannel<uint16_t>(kU);
            if (!p) {
                event(handle, orv::level::kFrameAssembly, ORV_StatusOutOfMemory, "ORVgetFrameInstant: Error allocating for channel (raw)", i);
            } else if (int c = calc_phases(raw.data(), size, p, kU, i); c != kDepthOk) {
                std::free(p);
                event(handle, orv::level::kFrameAssembly, ORV_StatusOk, "ORVgetFrameInstant: Error creating frame (raw)", c);
            } else if (ORV_Status s = insert(frame, ids[i], word(0, 5), word(0, 4), ORV_DataFormatSInt16,
                                             ORV_UnitUnitLess, word(0, 97), word(0, 98), p, kU);
                       s != ORV_StatusOk) {
                std::free(p);
                event(handle, orv::level::kFrameAssembly, s, "ORVgetFrameInstant: Error creating frame (raw)", i);
            }
        }
    }
    *out = frame;
    return ORV_StatusOk;
}

void captureRunFunction(ORV_WrapperInst *handle) {
    K40Inst *inst = instOf(handle);
    if (!inst) return;
    while (!inst->abortCaptureThread.load() && !inst->closing.load()) {
        if (inst->pauseCaptureThread.load()) {
            // Idle for at most 250 ms at a time; the end of the pause or the
            // close wakes the thread at once.
            std::unique_lock lock(inst->pauseMutex);
            inst->pauseWake.wait_for(lock, std::chrono::milliseconds(250), [inst] {
                return !inst->pauseCaptureThread.load() || inst->abortCaptureThread.load() || inst->closing.load();
            });
            continue;
        }
        ORV_Frame *frame = nullptr;
        const ORV_Status s = orv::guard([&]() -> ORV_Status { return getFrameInstant(handle, &frame); });
        if (s != ORV_StatusOk || !frame) {
            ORVmsleep(1);
            continue;
        }
        ORVgrabCallbackEnqueue(handle, inst->grabInst.load(), inst->frameQueue, frame);
    }
}

// Loads the lens calibration file into the record and the driver slot.
ORV_Status loadCalibrationFile(ORV_WrapperInst *handle, K40Inst *inst, const char *name) {
    std::FILE *f = std::fopen(name, "rb");
    if (!f) {
        event(handle, orv::level::kFailure, ORV_StatusInvalidParameter, "ORVopen K40: Could not open calibration file!", errno);
        return ORV_StatusInvalidParameter;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(f, std::fclose);
    if (std::fseek(f, 0, SEEK_END) != 0) {
        file.reset();
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Could not seek in calibration file!",
              ORV_StatusRuntimeError);
        return ORV_StatusRuntimeError;
    }
    const long size = std::ftell(f);
    if (size < 0) {
        file.reset();
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Could not ftell calibration file!",
              ORV_StatusRuntimeError);
        return ORV_StatusRuntimeError;
    }
    if (std::fseek(f, 0, SEEK_SET) != 0) {
        file.reset();
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Could not seek in calibration file!",
              ORV_StatusRuntimeError);
        return ORV_StatusRuntimeError;
    }
    // A file of another size than a complete one is refused unread (below):
    // only read what a complete file may hold, plus one byte to notice more.
    const size_t want = std::min<size_t>(size_t(size), kCalibrationFileBytes + 1);
    std::vector<uint8_t> buffer(want);
    const size_t got = want ? std::fread(buffer.data(), 1, want, f) : 0;
    if (got != want) {
        file.reset();
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Error reading calibration file", int32_t(got));
        return ORV_StatusRuntimeError;
    }
    if (std::fclose(file.release()) != 0) {
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Error reading calibration file", int32_t(got));
        return ORV_StatusRuntimeError;
    }
    DirectionTables tables;
    if (!parseCalibrationFile(buffer, tables)) {
        event(handle, orv::level::kFailure, ORV_StatusInvalidParameter, "ORVopen K40: Invalid calibration file");
        return ORV_StatusInvalidParameter;
    }
    inst->calibX = std::move(tables.x);
    inst->calibY = std::move(tables.y);
    inst->calibZ = std::move(tables.z);
    if (set3DCalibArrays(inst->slot, inst->calibX.data(), inst->calibY.data(), inst->calibZ.data()) != kDepthOk) {
        event(handle, orv::level::kDetail, ORV_StatusRuntimeError, "ORVopen K40: Cannot set calibration data");
        return ORV_StatusRuntimeError;
    }
    event(handle, orv::level::kFailure, ORV_StatusInformation, "ORVopen K40: custom lens calibration file applied");
    return ORV_StatusOk;
}

// Reads a zFactors file and reports how it ended. zFactors are not supported:
// the caller refuses the open whatever the outcome.
void readZFactorsFile(ORV_WrapperInst *handle, const char *name) {
    std::FILE *f = std::fopen(name, "r");
    if (!f) return;
    std::string text;
    char chunk[4096];
    size_t n;
    // More than a complete file can hold is not needed to tell "too many".
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() < (size_t(kZFactorCount) + 2) * 64)
        text.append(chunk, n);
    std::fclose(f);
    const ZFactorsOutcome o = parseZFactors(text);
    switch (o.result) {
    case ZFactorsResult::ParseError:
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "zFactors: Parse error", int32_t(o.count));
        break;
    case ZFactorsResult::TooMany:
        event(handle, orv::level::kFailure, ORV_StatusInvalidParameter, "zFactors: Too many values", int32_t(o.count));
        break;
    case ZFactorsResult::EndedEarly:
        event(handle, orv::level::kFailure, ORV_StatusInvalidParameter, "zFactors: End of file reached early", int32_t(o.count));
        break;
    case ZFactorsResult::Complete: break;
    }
}

// Opens the camera the configuration names (PON and serial number, or the
// first free one) into a driver slot. A camera that is there but held by
// another program, or that cannot be reset, is reported as such rather than
// as missing.
ORV_Status selectCamera(const ORV_Config *config, ORV_WrapperInst *handle, int *slot) {
    int productCode = 0;
    if (config->pon) {
        const std::string_view pon(config->pon, strnlen(config->pon, 64));
        const Product *row = nullptr;
        for (const Product &p : kProducts)
            if (pon == p.pon) row = &p;
        if (!row) {
            event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen K40: Unrecognized PON");
            return ORV_StatusDeviceUnreachable;
        }
        productCode = int(row->productCode);
    }
    const bool select = config->pon || config->serialNumber != 0;
    const int code = select ? openDevice(slot, productCode, int(config->serialNumber), kOpenSelect)
                            : openDevice(slot, 0, 0, kOpenFirst);
    if (code == kOk) return ORV_StatusOk;
    if (code == kDeviceBusy) {
        event(handle, orv::level::kFailure, ORV_StatusDeviceUnreachable,
              "ORVopen K40: K40 found but in use by another program (cannot claim its interface)", code);
    } else if (code == kTransferFailed) {
        event(handle, orv::level::kFailure, ORV_StatusDeviceUnreachable, "ORVopen K40: K40 found but its USB reset failed",
              code);
    } else if (select) {
        event(handle, orv::level::kFailure, ORV_StatusWarning,
              "ORVopen K40: K40 with specified PON and/or serial number not found");
    } else {
        event(handle, orv::level::kFailure, ORV_StatusDeviceUnreachable, "ORVopen K40: No device found");
    }
    return ORV_StatusDeviceUnreachable;
}

ORV_Status openSteps(ORV_Config *config, ORV_WrapperInst *handle, K40Inst *inst) {
    if (config->averageWindowLength > 12) {
        event(handle, orv::level::kFailure, ORV_StatusInformation,
              "ORVopen K40: averageWindowLength too high. Set to its maximum of 12");
        config->averageWindowLength = 12;
    }
    int slot = -1;
    if (ORV_Status s = selectCamera(config, handle, &slot); s != ORV_StatusOk) return s;
    inst->slot = slot;
    event(handle, orv::level::kSetting, ORV_StatusInformation, "ORVopen K40: Connected");

    if (ORV_Status s = ORVK40setFrameMode(handle, config->frameMode); s != ORV_StatusOk) {
        event(handle, orv::level::kFailure, s, "ORVopen ORVsetFrameMode:", s);
        return s;
    }
    if (config->calibFileName && config->calibFileName[0])
        if (ORV_Status s = loadCalibrationFile(handle, inst, config->calibFileName); s != ORV_StatusOk) return s;
    if (config->wigglingFileName && config->wigglingFileName[0])
        event(handle, orv::level::kFailure, ORV_StatusWarning,
              "WARNING! ORVopen K40: parameter wigglingFilename no longer supported. Please use ORVwigglingUpdate()");

    uint32_t version = 0;
    if (ORV_Status s = ORVK40readRegister(handle, 56, &version, nullptr); s != ORV_StatusOk) {
        event(handle, orv::level::kFailure, s, "ORVopen K40: Reading version failed");
        return s;
    }
    inst->firmwareVersion = version;
    inst->imgProcConfig = 0;
    setBilateralStatus(slot, 0);
    inst->filterBilateralConfig2 = 3;
    setBilateralWindow(slot, 3);

    if (config->zFactorsFileName && config->zFactorsFileName[0]) {
        readZFactorsFile(handle, config->zFactorsFileName);
        event(handle, orv::level::kFailure, ORV_StatusNotSupported, "ORVopen K40: zFactors currently not supported");
        return ORV_StatusNotSupported;
    }
    if (config->frameQueueLength != 0 &&
        (config->frameQueueMode == ORV_QueueModeDropOldest || config->frameQueueMode == ORV_QueueModeDropCurrent)) {
        if (ORV_Status s = OFQinit(config->frameQueueLength, config->frameQueueMode, &inst->frameQueue);
            s != ORV_StatusOk) {
            event(handle, orv::level::kFailure, s, "ORVopen K40: Error initializing frameQueue", s);
            return s;
        }
    }
    if (config->averageWindowLength != 0) {
        uint32_t n = config->averageWindowLength;
        if (ORV_Status s = ORVK40writeRegister(handle, 11, &n, nullptr); s != ORV_StatusOk) {
            event(handle, orv::level::kFailure, s, "ORVopen K40: Error in ORVwriteRegister SequenceLength", s);
            return s;
        }
        if (config->averageWindowLength > 1) {
            uint32_t it = 0;
            if (ORV_Status s = ORVK40getIntegrationTime(handle, &it); s != ORV_StatusOk) {
                event(handle, orv::level::kFailure, s, "ORVopen K40: Error in ORVgetIntegrationTime", s);
                return s;
            }
            if (ORV_Status s = ORVK40setIntegrationTime(handle, it); s != ORV_StatusOk)
                event(handle, orv::level::kFailure, s,
                      "ORVopen K40: Error in ORVsetIntegrationTime. Please make sure that all sequences have the "
                      "desired integration time:",
                      s);
            uint32_t mf = 0;
            if (ORV_Status s = ORVK40getModulationFrequency(handle, &mf); s != ORV_StatusOk) {
                event(handle, orv::level::kFailure, s, "ORVopen K40: Error in ORVgetModulationFrequency", s);
                return s;
            }
            if (ORV_Status s = ORVK40setModulationFrequency(handle, mf); s != ORV_StatusOk)
                event(handle, orv::level::kFailure, s,
                      "ORVopen K40: Error in ORVsetModulationFrequency. Please make sure that all sequences have "
                      "the desired modulation frequency:",
                      s);
            event(handle, orv::level::kFailure, ORV_StatusNotSupported, "ORVopen K40: averageWindowLength currently not supported");
            return ORV_StatusNotSupported;
        }
    }
    const ORV_FrameArrivedInst *fa = handle->frameArrivedInst;
    const bool callbacks = fa && (fa->frameArrived || fa->frameArrivedEx);
    if (!callbacks && !inst->frameQueue) return ORV_StatusOk;

    event(handle, orv::level::kSetting, ORV_StatusInformation, "ORVopen K40: Starting capture thread. Polling ORVgetFrame()");
    try {
        inst->captureThread = orv::startThread(orvSink(handle), "captureThread", captureRunFunction, handle);
    } catch (const std::system_error &e) {
        event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Could not start captureThread", e.code().value());
        return ORV_StatusRuntimeError;
    }
    return ORV_StatusOk;
}

ORV_Status closeImpl(ORV_WrapperInst *handle) {
    K40Inst *inst = instOf(handle);
    if (!inst) return ORV_StatusInvalidParameter;
    inst->closing = 1;
    setCaptureFlag(inst, &K40Inst::abortCaptureThread, 1);
    if (inst->captureThread.joinable()) {
        if (inst->captureThread.get_id() == std::this_thread::get_id()) {
            event(handle, orv::level::kFailure, ORV_StatusIllegalOperation, "ORVclose: Failed to join captureThread",
                  ORV_StatusIllegalOperation);
            return ORV_StatusIllegalOperation;
        }
        inst->captureThread.join();
    }
    // A frame mode change still running finishes first.
    { std::lock_guard lock(inst->handleMutex); }
    ORV_GrabInst *grab = inst->grabInst.exchange(nullptr);
    if (ORV_Status s = OGRBclose(&grab); s != ORV_StatusOk) {
        event(handle, orv::level::kFailure, s, "ORVclose: Failed to close grabber");
        return s;
    }
    if (inst->frameQueue) {
        if (ORV_Status s = OFQclose(&inst->frameQueue); s != ORV_StatusOk) {
            event(handle, orv::level::kFailure, s, "ORVclose: Failed to close frameQueue");
            return s;
        }
        inst->frameQueue = nullptr;
    }
    if (inst->slot >= 0) {
        // The slot goes back to the built-in tables before ours are freed.
        if (!inst->calibX.empty()) set3DCalibArrays(inst->slot, nullptr, nullptr, nullptr);
        if (closeDevice(inst->slot) != kOk) {
            event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVclose: Failed to close device");
            return ORV_StatusRuntimeError;
        }
        inst->slot = -1;
    }
    delete inst;
    handle->inst = nullptr;
    return ORV_StatusOk;
}

} // namespace

namespace orv::k40 {

bool parseCalibrationFile(std::span<const uint8_t> file, DirectionTables &out) {
    // A short file is refused before any table is read; so is a longer one,
    // which is no calibration file of this camera either.
    if (file.size() != kCalibrationFileBytes) return false;
    if (le16(file, 0) != 0xF011 || le16(file, 2) != 0xB1AD || le16(file, 4) != 1 || le16(file, 10) != 160 ||
        le16(file, 12) != 120)
        return false;
    // A divisor of 0 would make every direction infinite or undefined.
    if (le16(file, 16) == 0) return false;
    const float d = float(le16(file, 16));
    out.x.resize(kPixelCount);
    out.y.resize(kPixelCount);
    out.z.resize(kPixelCount);
    for (size_t p = 0; p < size_t(kPixelCount); ++p) {
        const size_t at = kCalibrationDataOffset + 6 * p;
        out.x[p] = float(int16_t(le16(file, at))) / d;
        out.y[p] = float(int16_t(le16(file, at + 2))) / d;
        out.z[p] = float(int16_t(le16(file, at + 4))) / d;
    }
    return true;
}

ZFactorsOutcome parseZFactors(std::string_view text) {
    uint32_t count = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // One read through a 20-character buffer: up to 19 characters, ending
        // after a newline.
        size_t end = pos;
        while (end < text.size() && end - pos < 19) {
            if (text[end++] == '\n') break;
        }
        const std::string_view piece = text.substr(pos, end - pos);
        pos = end;
        if (piece.front() == '#') continue;
        char buf[20] = {};
        std::memcpy(buf, piece.data(), piece.size());
        float v;
        if (std::sscanf(buf, "%f", &v) != 1) return {ZFactorsResult::ParseError, count};
        if (++count > kZFactorCount) return {ZFactorsResult::TooMany, count};
    }
    if (count != kZFactorCount) return {ZFactorsResult::EndedEarly, count};
    return {ZFactorsResult::Complete, count};
}

} // namespace orv::k40

ORV_Status ORVK40open(ORV_Config *config, ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        if (!config || !handle) {
            if (handle) event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVopen K40: config or handle missing");
            return ORV_StatusInvalidParameter;
        }
        auto *inst = new (std::nothrow) K40Inst;
        if (!inst) return ORV_StatusOutOfMemory;
        handle->inst = inst;
        const ORV_Status s = openSteps(config, handle, inst);
        if (s != ORV_StatusOk) closeImpl(handle);
        return s;
    });
}

ORV_Status ORVK40close(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status { return closeImpl(handle); });
}

bool ORVK40isRunning(ORV_WrapperInst *handle) { return instOf(handle) != nullptr; }

bool ORVK40isConnected(ORV_WrapperInst *handle) {
    K40Inst *inst = instOf(handle);
    uint32_t v;
    return inst && getRegister(inst->slot, 0, &v) == kOk;
}

ORV_Status ORVK40setFrameMode(ORV_WrapperInst *handle, ORV_FrameMode mode) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        const uint8_t wasPaused = inst->pauseCaptureThread.exchange(1);
        struct Restore {
            K40Inst *i;
            uint8_t v;
            ~Restore() { setCaptureFlag(i, &K40Inst::pauseCaptureThread, v); }
        } restore{inst, wasPaused};
        if (inst->closing.load()) {
            event(handle, orv::level::kDetail, ORV_StatusIllegalOperation, "ORVsetFrameMode: Instance is closing");
            return ORV_StatusIllegalOperation;
        }
        std::lock_guard lock(inst->handleMutex);
        if (mode != ORV_FrameModeCurrentConfig) {
            struct Row {
                uint32_t andMask, orMask, r132, r133;
            };
            Row row;
            switch (mode) {
            case ORV_FrameModeDistAmp:
            case ORV_FrameModeXYZAmp: row = {0xF8FFFEDF, 0x008000C0, 0x123, 4}; break;
            case ORV_FrameModeDistAmpFlags:
            case ORV_FrameModeXYZAmpFlags: row = {0xE0FFFFDF, 0x008001C0, 0x123, 4}; break;
            case ORV_FrameModeXYZ: row = {0xFEFFFE5F, 0x00800040, 0x123, 4}; break;
            case ORV_FrameModeRawPhases: row = {0xFFFFFFFF, 0x1FE001E0, 0x123, 4}; break;
            case ORV_FrameModeIntensities: row = {0xFF9FFE3F, 0x00000020, 0x10123, 1}; break;
            default:
                event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetFrameMode: frameMode not supported", mode);
                return ORV_StatusNotSupported;
            }
            uint32_t r15 = 0;
            if (ORV_Status s = ORVK40readRegister(handle, 15, &r15, nullptr); s != ORV_StatusOk) return s;
            r15 = (r15 & row.andMask) | row.orMask;
            uint32_t v132 = row.r132, v133 = row.r133, v15b = r15 | 0x1E00;
            if (ORV_Status s = ORVK40writeRegister(handle, 132, &v132, nullptr); s != ORV_StatusOk) return s;
            if (ORV_Status s = ORVK40writeRegister(handle, 133, &v133, nullptr); s != ORV_StatusOk) return s;
            if (ORV_Status s = ORVK40writeRegister(handle, 15, &r15, nullptr); s != ORV_StatusOk) return s;
            if (ORV_Status s = ORVK40writeRegister(handle, 15, &v15b, nullptr); s != ORV_StatusOk) return s;
            ORVmsleep(1000);
        }
        inst->frameMode = mode;
        uint32_t size = 0;
        if (ORV_Status s = ORVK40readRegister(handle, 3, &size, nullptr); s != ORV_StatusOk) {
            event(handle, orv::level::kSetting, s, "ORVsetFrameMode: Cannot read rawDataSize");
            return s;
        }
        // The device's word is untrusted: a raw frame holds at most four
        // sub-images, and no more is ever allocated for one.
        if (size > kMaxRawFrameBytes) {
            event(handle, orv::level::kSetting, ORV_StatusRuntimeError, "ORVsetFrameMode: Cannot read rawDataSize", int32_t(size));
            return ORV_StatusRuntimeError;
        }
        inst->rawDataSize = size;
        return ORV_StatusOk;
    });
}

ORV_Status ORVK40getFrame(ORV_WrapperInst *handle, ORV_Frame **out, uint32_t timeoutMs) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst || !out) return ORV_StatusInvalidParameter;
        *out = nullptr;
        if (inst->captureThread.joinable()) {
            if (!inst->frameQueue) {
                event(handle, orv::level::kFailure, ORV_StatusIllegalOperation,
                      "ORVgetFrame: Frame queueing must be enabled or frame queueing and frameArrived callback both "
                      "must be disabled in ORVopen");
                return ORV_StatusIllegalOperation;
            }
            return OFQdequeue(inst->frameQueue, out, timeoutMs);
        }
        const uint32_t deadline = ORVgetTickCount() + timeoutMs;
        for (;;) {
            if (getFrameInstant(handle, out) == ORV_StatusOk && *out) break;
            if (int32_t(ORVgetTickCount() - deadline) >= 0) return ORV_StatusTimeOut;
            ORVmsleep(1);
        }
        if (ORV_Status s = ORVgrab(handle, inst->grabInst.load(), *out); s != ORV_StatusOk) return s;
        return *out ? ORV_StatusOk : ORV_StatusTimeOut;
    });
}

ORV_Status ORVK40flushFrameQueue(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        if (!inst->frameQueue) {
            event(handle, orv::level::kFailure, ORV_StatusIllegalOperation, "ORVgetFrame: Frame queueing must be enabled in ORVopen");
            return ORV_StatusIllegalOperation;
        }
        return OFQclear(inst->frameQueue);
    });
}

ORV_Status ORVK40setLibParam(ORV_WrapperInst *handle, ORV_LibParam p, float value) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        if (p == ORV_LibParamPauseCaptureThread) setCaptureFlag(inst, &K40Inst::pauseCaptureThread, value > 0 ? 1 : 0);
        else if (p == ORV_LibParamOutputPhase) inst->outputPhase = value > 0 ? 1 : 0;
        else {
            event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetLibParam: LibParam not supported", p);
            return ORV_StatusNotSupported;
        }
        return ORV_StatusOk;
    });
}

ORV_Status ORVK40getLibParam(ORV_WrapperInst *handle, ORV_LibParam p, float *value) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst || !value) return ORV_StatusInvalidParameter;
        if (p == ORV_LibParamPauseCaptureThread) *value = inst->pauseCaptureThread.load() ? 1.0f : 0.0f;
        else if (p == ORV_LibParamOutputPhase) *value = inst->outputPhase.load() ? 1.0f : 0.0f;
        else {
            event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVgetLibParam: LibParam not supported", p);
            return ORV_StatusNotSupported;
        }
        return ORV_StatusOk;
    });
}

ORV_Status ORVK40startGrabbing(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                               ORV_GrabbingConfig *config) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        return orvStartGrabbingInSlot(inst->grabInst, handle, libNameVer, deviceInfo, config);
    });
}

extern const orv::Interface orvK40Interface = {
    "K40",
    2,
    ORVK40open,
    {
        ORVK40close,
        ORVK40getDeviceInfo,
        ORVK40isRunning,
        ORVK40isConnected,
        ORVK40setFrameMode,
        ORVK40getFrame,
        ORVK40flushFrameQueue,
        ORVK40setIntegrationTime,
        ORVK40getIntegrationTime,
        ORVK40setFrameRate,
        ORVK40getFrameRate,
        ORVK40setModulationFrequency,
        ORVK40getModulationFrequency,
        ORVK40setGlobalOffset,
        ORVK40getGlobalOffset,
        ORVK40readRegister,
        ORVK40writeRegister,
        ORVK40setLibParam,
        ORVK40getLibParam,
        ORVK40sendReset,
        ORVK40startGrabbing,
        ORVK40flashUpdate,
        ORVK40flashRead,
        ORVK40writeCurrentConfigToNvm,
        ORVK40restoreDefaultConfig,
    },
};
