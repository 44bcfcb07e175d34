// The K40 interface: opening a camera (selection by PON and serial number,
// lens calibration file, zFactors file, frame queue, sequence length), the
// capture thread or on-demand reads that turn raw frames into ORV_Frame records, the
// frame mode, the library parameters and the close. Every frame passes the
// one fan-out.
#include "k40/k40_interface.h"

#include "core/events.h"
#include "core/thread.h"
#include "support/guard.h"
#include "k40/calibration_file.h"
#include "k40/depth.h"
#include "k40/driver.h"
#include "k40/raw_frame.h"
#include "recording/recording.h"
#include "core/fanout.h"
#include "support/malloc_ptr.h"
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

// 13-bit two's complement in 1/16 degrees.
float temperature(uint32_t word) {
    // A plain reading stands for a positive value: 0x190 is 400, and 400 * 0.0625 gives 25.0
    // degrees.
    int32_t v = int32_t(word);
    // Bit 12 is the sign. Filling the bits above it turns the 13-bit number into a 32-bit negative
    // one: 0x1FF0 becomes 0xFFFFFFF0, that is -16, or -1.0 degrees. Without this step it would
    // read as 511.0.
    if (word & 0x1000) v = int32_t(word | 0xFFFFE000u);
    return float(v) * 0.0625f;
}

// How one kind of channel is built from a raw frame: the sub-image type it
// needs, the frame modes that ask for it, the channels it adds (in order) and
// the event texts of its failures. Channels are added in the order of the
// table. X, Y and Z are computed together; the four phases one by one, each
// from its own sub-image, with the header words of sub-image 0.
enum class Compute { Xyz, Distance, Amplitude, Flags, Intensities, Phases };

// What one channel looks like in the finished frame. `bytes` is both the size buildChannels
// allocates and the size handed over with the data, so it has to agree with `format`.
// `addFailedText` is reported when the frame refuses the channel.
struct ChannelOut {
    ORV_ChannelId id;
    ORV_DataFormat format;
    ORV_Unit unit;
    uint32_t bytes;
    const char *addFailedText;
};

// One row of the table. `compute` picks the branch in computeChannel, and the first `count`
// entries of `outs` are in use. Except for Xyz, `count` is also the number of separate
// computations.
struct ChannelLayout {
    Compute compute;
    uint32_t subImageType;
    // getFrameInstant tests this mask against the current mode. A wanted channel is still left out
    // when the raw frame has no sub-image of `subImageType`.
    uint32_t modes; // bit m set: frame mode m asks for the channel
    const char *allocFailedText;
    const char *computeFailedText;
    int count;
    ChannelOut outs[4];
};

// Folds a list of modes into one mask, so that a mode of value 3 contributes 0x8. Each mode has to
// be below 32, the width of the mask; getFrameInstant checks the same range before it shifts.
constexpr uint32_t modeBits(std::initializer_list<ORV_FrameMode> modes) {
    uint32_t bits = 0;
    for (ORV_FrameMode m : modes) bits |= 1u << m;
    return bits;
}

// The flags channel uses kF too: its uint32_t pixels take the same four bytes as a float.
constexpr uint32_t kF = kFloatImageBytes, kU = kU16ImageBytes;
// Shared by the computing and the adding failures of the phases. The events still differ: a failed
// computation carries the driver's code, a failed add the index of the phase.
constexpr const char *kRawFailed = "ORVgetFrameInstant: Error creating frame (raw)";

// A new kind of channel needs a row here and a branch in computeChannel.
// ORV_FrameModeCurrentConfig is in each row but the X/Y/Z one, so in that mode the sub-images the
// camera happens to send decide which channels appear, and distances are not turned into
// coordinates.
const ChannelLayout kChannelLayouts[] = {
    {Compute::Xyz, kSubImageDistance, modeBits({ORV_FrameModeXYZ, ORV_FrameModeXYZAmp, ORV_FrameModeXYZAmpFlags}),
     "ORVgetFrameInstant: Error allocating for channels (XYZ)", "ORVgetFrameInstant: Error creating frame (XYZ)", 3,
     {{ORV_ChannelIdX, ORV_DataFormatFloat32, ORV_UnitMeter, kF, "ORVgetFrameInstant: Error adding channel (X)"},
      {ORV_ChannelIdY, ORV_DataFormatFloat32, ORV_UnitMeter, kF, "ORVgetFrameInstant: Error adding channel (Y)"},
      {ORV_ChannelIdZ, ORV_DataFormatFloat32, ORV_UnitMeter, kF, "ORVgetFrameInstant: Error adding channel (Z)"}}},
    // With outputPhase the distance channel is the raw phase (ORV_ChannelIdPhase, unitless).
    {Compute::Distance, kSubImageDistance,
     modeBits({ORV_FrameModeCurrentConfig, ORV_FrameModeDistAmp, ORV_FrameModeDistAmpFlags}),
     "ORVgetFrameInstant: Error allocating for channel (dist)", "ORVgetFrameInstant: Error creating frame (dist)", 1,
     {{ORV_ChannelIdDistance, ORV_DataFormatFloat32, ORV_UnitMeter, kF,
       "ORVgetFrameInstant: Error adding channel (dist)"}}},
    {Compute::Amplitude, kSubImageAmplitude,
     modeBits({ORV_FrameModeCurrentConfig, ORV_FrameModeDistAmp, ORV_FrameModeDistAmpFlags, ORV_FrameModeXYZAmp,
               ORV_FrameModeXYZAmpFlags}),
     "ORVgetFrameInstant: Error allocating for channel (amp)", "ORVgetFrameInstant: Error creating frame (amp)", 1,
     {{ORV_ChannelIdAmplitude, ORV_DataFormatFloat32, ORV_UnitUnitLess, kF,
       "ORVgetFrameInstant: Error creating frame (amp)"}}},
    {Compute::Flags, kSubImageFlags,
     modeBits({ORV_FrameModeCurrentConfig, ORV_FrameModeDistAmpFlags, ORV_FrameModeXYZAmpFlags}),
     "ORVgetFrameInstant: Error allocating for channel (flags)", "ORVgetFrameInstant: Error creating frame (flags)", 1,
     {{ORV_ChannelIdFlags, ORV_DataFormatUInt32, ORV_UnitUnitLess, kF,
       "ORVgetFrameInstant: Error creating frame (flags)"}}},
    {Compute::Intensities, kSubImageIntensity, modeBits({ORV_FrameModeCurrentConfig, ORV_FrameModeIntensities}),
     "ORVgetFrameInstant: Error allocating for channel (intens)", "ORVgetFrameInstant: Error creating frame (intens)",
     1,
     {{ORV_ChannelIdIntensities, ORV_DataFormatUInt16, ORV_UnitUnitLess, kU,
       "ORVgetFrameInstant: Error creating frame (intens)"}}},
    {Compute::Phases, kSubImageRawPhase, modeBits({ORV_FrameModeCurrentConfig, ORV_FrameModeRawPhases}),
     "ORVgetFrameInstant: Error allocating for channel (raw)", kRawFailed, 4,
     {{ORV_ChannelIdPhase0, ORV_DataFormatSInt16, ORV_UnitUnitLess, kU, kRawFailed},
      {ORV_ChannelIdPhase90, ORV_DataFormatSInt16, ORV_UnitUnitLess, kU, kRawFailed},
      {ORV_ChannelIdPhase180, ORV_DataFormatSInt16, ORV_UnitUnitLess, kU, kRawFailed},
      {ORV_ChannelIdPhase270, ORV_DataFormatSInt16, ORV_UnitUnitLess, kU, kRawFailed}}},
};

// One raw frame being turned into channels.
struct FrameBuild {
    // Needed for reporting events; the build does not change the handle.
    ORV_WrapperInst *handle;
    ORV_Frame *frame;
    // A view of the buffer in getFrameInstant, which must outlive this record. Changes made to
    // that buffer, such as the test pattern, are seen through it.
    std::span<const uint8_t> raw;
    // Indexed by the type itself, so entry 0 stays -1 and is there to avoid an offset.
    int subImageOfType[6]; // the last sub-image of each type 1..5, or -1
    // Read once for each frame, so that the computation and the channel's id and unit agree even
    // if the parameter changes meanwhile.
    bool outputPhase;
    bool haveSettings; // false: the slot holds no device (X/Y/Z and distances fail)
    DepthSettings settings;
};

// Computes channel k of `layout` (all of them for X/Y/Z) into `arrays`; a
// driver code.
int computeChannel(const FrameBuild &b, const ChannelLayout &layout, int k, void *const *arrays) {
    // X, Y and Z fill arrays[0] to arrays[2] in one call. The other kinds write to arrays[0], and
    // `k` matters for the phases alone, where it picks the phase. The caller has allocated the
    // arrays with the sizes of the table.
    const uint8_t *data = b.raw.data();
    const auto len = uint32_t(b.raw.size());
    switch (layout.compute) {
    case Compute::Xyz:
        // Coordinates and distances depend on the settings of the driver slot. Without them the
        // code goes back to buildChannels, which reports it and leaves the channels out;
        // amplitudes, flags, intensities and phases can still be built.
        if (!b.haveSettings) return kDepthInvalidSlot;
        return coordinates3D(data, len, static_cast<float *>(arrays[0]), static_cast<float *>(arrays[1]),
                             static_cast<float *>(arrays[2]), b.settings, nullptr);
    case Compute::Distance:
        if (!b.haveSettings) return kDepthInvalidSlot;
        // The same call yields metres or the raw phase. addChannel makes the matching change to
        // the channel's id and unit, so the two places have to be changed together.
        return distances(data, len, static_cast<float *>(arrays[0]), kF,
                         b.outputPhase ? kDistanceRawPhase : kDistanceMetres, b.settings, nullptr);
    case Compute::Amplitude: return calcAmplitudes(data, len, static_cast<float *>(arrays[0]), kF, nullptr);
    case Compute::Flags: return calcFlags(data, len, static_cast<uint32_t *>(arrays[0]), kF, nullptr);
    case Compute::Intensities: return calc_intensities(data, len, static_cast<uint16_t *>(arrays[0]), kU);
    // Each phase is its own group with its own buffer, hence arrays[0] for any k. The buffer is
    // typed as unsigned here, while the table declares the channel as signed 16 bit.
    case Compute::Phases: return calc_phases(data, len, static_cast<uint16_t *>(arrays[0]), kU, k);
    }
    // Reached when `compute` holds none of the listed values; the channel then counts as failed.
    return kDepthUnusableData;
}

// Adds channel k of `layout`, taking `array` over when it succeeds.
void addChannel(const FrameBuild &b, const ChannelLayout &layout, int k, orv::MallocPtr<void> &array) {
    // The index is not negative here, because getFrameInstant builds a layout only when its
    // sub-image was found.
    const unsigned sub = layout.compute == Compute::Phases ? 0u : unsigned(b.subImageOfType[layout.subImageType]);
    // A copy, since the table is shared by all frames and the next line may change the id and
    // unit.
    ChannelOut o = layout.outs[k];
    if (layout.compute == Compute::Distance && b.outputPhase) o.id = ORV_ChannelIdPhase, o.unit = ORV_UnitUnitLess;
    const ORV_Status s = ORVinsertChannelDataIntoFrame(
        b.frame, o.id, uint16_t(headerWord(b.raw, sub, HeaderWord::kWidth)),
        uint16_t(headerWord(b.raw, sub, HeaderWord::kHeight)), o.format, o.unit,
        headerWord(b.raw, sub, HeaderWord::kIntegrationTime), headerWord(b.raw, sub, HeaderWord::kModulationFrequency),
        static_cast<uint8_t *>(array.get()), o.bytes);
    // From here the frame owns the memory, so the pointer is let go to prevent a second free. On
    // failure the array stays with buildChannels, which frees it at the end of the round.
    if (s == ORV_StatusOk) {
        (void)array.release();
        return;
    }
    orv::event(b.handle, orv::level::kFrameAssembly, s, o.addFailedText,
               layout.compute == Compute::Phases ? int32_t(k) : 0);
}

// Builds the channels of one layout; a channel that cannot be built is
// reported and left out.
void buildChannels(const FrameBuild &b, const ChannelLayout &layout) {
    const bool phases = layout.compute == Compute::Phases;
    // X, Y and Z come from one computation; every other channel from its own.
    const int groups = layout.compute == Compute::Xyz ? 1 : layout.count;
    // X/Y/Z has count 3 and one group, so 3 channels per group; the phases have count 4 and four
    // groups, so 1 each. The table index g * perGroup + k therefore runs over 0, 1, 2 within one
    // group, or over 0 to 3 across four groups.
    const int perGroup = layout.count / groups;
    for (int g = 0; g < groups; ++g) {
        // Declared inside the loop, so whatever the frame did not take over is freed before the
        // next group starts.
        orv::MallocPtr<void> arrays[4];
        void *raw[4] = {};
        bool allocated = true;
        for (int k = 0; k < perGroup; ++k) {
            arrays[k].reset(std::malloc(layout.outs[g * perGroup + k].bytes));
            raw[k] = arrays[k].get();
            // One failed allocation spoils the whole group, because the computation writes to all
            // of its arrays.
            allocated = allocated && raw[k];
        }
        if (!allocated) {
            orv::event(b.handle, orv::level::kFrameAssembly, ORV_StatusOutOfMemory, layout.allocFailedText,
                       phases ? int32_t(g) : 0);
            // Gives up this group alone: if phase 1 fails, phases 2 and 3 are still tried.
            continue;
        }
        // `g` is passed as the channel index. For the phases it is the number of the phase; for
        // the kinds with a single group it is 0.
        if (const int code = computeChannel(b, layout, g, raw); code != kDepthOk) {
            orv::event(b.handle, orv::level::kFrameAssembly, ORV_StatusRuntimeError, layout.computeFailedText, code);
            continue;
        }
        // Computed together, X, Y and Z are still added one by one, so a refused Y does not keep Z
        // out of the frame.
        for (int k = 0; k < perGroup; ++k) addChannel(b, layout, g * perGroup + k, arrays[k]);
    }
}

// The frame's header values from sub-image 0.
void fillFrameHeader(ORV_Frame *frame, std::span<const uint8_t> raw, uint32_t firmwareVersion) {
    auto word = [&](HeaderWord w) { return headerWord(raw, 0, w); };
    // The date code in the header decides whether the version word read at the open is used.
    if (isNewerFirmware(word(HeaderWord::kFirmwareDateCode))) {
        // The version word packs major in bits 11 to 15, minor in bits 6 to 10 and patch in bits 0
        // to 5. For example 0x1083 is 2 * 2048 + 2 * 64 + 3, which gives 2.2.3.
        frame->firmwareVersionMajor = uint8_t((firmwareVersion >> 11) & 0x1F);
        frame->firmwareVersionMinor = uint8_t((firmwareVersion >> 6) & 0x1F);
        frame->firmwareVersionPatch = uint8_t(firmwareVersion & 0x3F);
    } else {
        // Minor and patch stay 0, because the frame was allocated zeroed.
        frame->firmwareVersionMajor = 1;
    }
    frame->temperature1 = temperature(word(HeaderWord::kTemperature1));
    frame->temperature2 = temperature(word(HeaderWord::kTemperature2));
    frame->temperature3 = temperature(word(HeaderWord::kTemperature3));
    frame->frameCounter = word(HeaderWord::kFrameCounter);
    frame->timeStamp = word(HeaderWord::kTimeStamp) * 1000u;
    // Keeps the low 8 bits, so the value starts again at 0 after 255.
    frame->sequenceCounter = uint8_t(word(HeaderWord::kSequenceCounter));
}

// Replaces the pixels of every sub-image by the test pattern: output pixel k
// holds k; a distance sub-image also gets the modulation frequency that makes
// one raw step one millimetre.
void applyTestPattern(std::span<uint8_t> raw, unsigned subImages) {
    // The caller limits `subImages` to the number that fits completely into `raw`; nothing is
    // checked again here.
    for (unsigned i = 0; i < subImages; ++i) {
        uint8_t *sub = raw.data() + size_t(i) * kSubImageBytes;
        uint8_t *pix = sub + kSubImageHeaderBytes;
        for (int r = 0; r < kImageHeight; ++r)
            for (int j = 0; j < kImageWidth; ++j) {
                // The columns are written mirrored: in row 0, raw column 0 gets kImageWidth - 1
                // and the last column gets 0. The pattern counts up from left to right in the
                // output, not in the raw data.
                const uint16_t v = uint16_t(r * kImageWidth + (kImageWidth - 1 - j));
                // Low byte first, whatever the byte order of the host.
                pix[2 * size_t(r * kImageWidth + j)] = uint8_t(v);
                pix[2 * size_t(r * kImageWidth + j) + 1] = uint8_t(v >> 8);
            }
        const uint32_t type = headerWord(raw, i, HeaderWord::kImageType);
        if (type == kSubImageDistance) {
            static constexpr uint8_t kMf[4] = {0x00, 0x22, 0xE6, 0xA5};
            // Overwrites the header word in the raw buffer. The distance channel therefore also
            // reports this modulation frequency, since addChannel reads the header after the
            // pattern was applied.
            std::memcpy(sub + 4 * unsigned(HeaderWord::kModulationFrequency), kMf, 4);
        }
    }
}

// Reads and builds one frame. The caller owns *out. *driverCode (when given)
// receives the driver's code of the frame read.
ORV_Status getFrameInstant(ORV_WrapperInst *handle, ORV_Frame **out, int *driverCode = nullptr) {
    *out = nullptr;
    // Runs on the capture thread, or on the caller's thread when ORVK40getFrame reads on demand.
    // It takes a raw frame under the lock, notes where each sub-image type lies, then builds the
    // channels the frame mode asks for.
    K40Inst *inst = instOf(handle);
    if (!inst) return ORV_StatusInvalidParameter;
    // Tested before the lock is taken, so that no new read begins once closeImpl has set the flag.
    if (inst->closing.load()) {
        orv::event(handle, orv::level::kDetail, ORV_StatusIllegalOperation, "getFrameInstant: Instance is closing");
        return ORV_StatusIllegalOperation;
    }
    // Held until the frame is built. It keeps markLost from closing the slot in the middle of a
    // read, and ORVK40setFrameMode from changing the frame size between the allocation and the
    // read.
    std::lock_guard lock(inst->handleMutex);
    const uint32_t size = inst->rawDataSize.load();
    std::vector<uint8_t> raw(size);
    const int slot = inst->slot.load();
    const int code = readFrame(slot, raw.data(), size);
    // Stored for failed reads too, since the capture thread uses it to tell a lost camera from one
    // that merely timed out. On the earlier returns it is left untouched.
    if (driverCode) *driverCode = code;
    if (code == kShortFrame) {
        orv::event(handle, orv::level::kTransport, ORV_StatusTimeOut, "ORVgetFrameInstant: Timeout getting frame", code);
        return ORV_StatusTimeOut;
    }
    if (code != kOk) {
        orv::event(handle, orv::level::kTransport, ORV_StatusDeviceUnreachable, "ORVgetFrameInstant: Error getting frame",
                   code);
        return ORV_StatusDeviceUnreachable;
    }
    // Zeroed memory matters: fields that are not filled in below, such as the minor version with
    // older firmware, read as 0. The smart pointer frees the frame if anything fails before the
    // release.
    FramePtr frame(static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame))));
    if (!frame) return ORV_StatusOutOfMemory;
    fillFrameHeader(frame.get(), raw, inst->firmwareVersion);

    FrameBuild b{handle, frame.get(), raw, {-1, -1, -1, -1, -1, -1}, inst->outputPhase.load() != 0, false, {}};
    // The division rounds down, so an incomplete sub-image at the end is ignored: two and a half
    // sub-images count as 2. The result is capped at kMaxSubImages.
    const unsigned n = std::min<unsigned>(size / uint32_t(kSubImageBytes), kMaxSubImages);
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t type = headerWord(raw, i, HeaderWord::kImageType);
        // The type comes from the camera and is used as an index into six entries, so other values
        // are skipped. A later sub-image of the same type replaces an earlier one.
        if (type >= 1 && type <= 5) b.subImageOfType[type] = int(i);
    }
    // Has to come before the channels are computed, because it changes the pixels they are
    // computed from.
    if (handle->testPattern.load() != 0) applyTestPattern(raw, n);
    // A failure here does not end the frame. It makes X/Y/Z and distances fail in computeChannel,
    // while the other channels go on.
    b.haveSettings = slotDepthSettings(slot, b.settings);

    const int32_t mode = inst->frameMode.load();
    for (const ChannelLayout &layout : kChannelLayouts) {
        // The range is tested first because shifting a 32-bit value by 32 or more, or by a
        // negative count, is undefined.
        const bool wanted = mode >= 0 && mode < 32 && (layout.modes >> mode) & 1u;
        if (wanted && b.subImageOfType[layout.subImageType] >= 0) buildChannels(b, layout);
    }
    *out = frame.release();
    // Success means that a frame was read. Channels that were missing or failed are absent from
    // it, so a caller has to look up the channels it needs.
    return ORV_StatusOk;
}

// Pauses of the capture thread after a frame read that failed at once (a
// vanished camera, or one refusing frame reads, fails every read
// immediately): doubling from the first to the last, so that such a camera
// costs about two reads and events a second instead of one every millisecond.
constexpr uint32_t kCaptureBackoffFirstMs = 50;
// Also the pause between two searches for a lost camera.
constexpr uint32_t kCaptureBackoffMaxMs = 500;
// Failed transfers in a row after which the camera counts as lost: its slot is
// released and the capture thread looks for the same camera (product code and
// serial number) at every back-off step until it is back.
constexpr int kLostAfterFailedTransfers = 3;

// Waits up to `ms` unless the handle closes meanwhile.
void idleUnlessClosing(K40Inst *inst, uint32_t ms) {
    // The condition is tested before sleeping and after each wake-up. A close that is already
    // under way costs no wait, and a spurious wake-up does not cut the pause short.
    std::unique_lock lock(inst->pauseMutex);
    inst->pauseWake.wait_for(lock, std::chrono::milliseconds(ms),
                             [inst] { return inst->abortCaptureThread.load() || inst->closing.load(); });
}

// Gives the camera's slot back: the camera no longer answers.
void markLost(ORV_WrapperInst *handle, K40Inst *inst) {
    {
        // The lock waits for a read in progress, so the slot is not closed under it. It ends
        // before the event is reported.
        std::lock_guard lock(inst->handleMutex);
        // With -1 in its place, closeImpl later finds no slot and does not close the device a
        // second time.
        const int slot = inst->slot.exchange(-1);
        if (slot >= 0) {
            // The slot goes back to the built-in tables first, in the same order as in closeImpl.
            if (!inst->calibX.empty()) set3DCalibArrays(slot, nullptr, nullptr, nullptr);
            closeDevice(slot);
        }
        // Sends the capture thread into its search on the next round and makes ORVK40isConnected
        // answer false.
        inst->deviceLost = true;
    }
    orv::event(handle, orv::level::kConnection, ORV_StatusDeviceUnreachable,
               "captureThread: K40 lost (frame reads fail); waiting for it to come back");
}

// Looks for the lost camera once; when it is there again, it gets the
// handle's settings (direction tables, smoothing, frame mode) back.
bool tryReconnect(ORV_WrapperInst *handle, K40Inst *inst) {
    int slot = -1;
    // The identity holds the product code in the upper 12 bits and the serial number in the lower
    // 20. For example 0x12300045 gives product code 0x123 and serial number 0x45, or 69.
    if (openDevice(&slot, int(inst->identity >> 20), int(inst->identity & 0xFFFFF), kOpenSelect) != kOk) return false;
    // The tables were kept in the record at the open, so the calibration file is not read again.
    if (!inst->calibX.empty()) set3DCalibArrays(slot, inst->calibX.data(), inst->calibY.data(), inst->calibZ.data());
    // Bit 3 of the configuration is the switch for smoothing; the window size is stored
    // separately.
    setBilateralStatus(slot, (inst->imgProcConfig.load() & 0x8) ? 1 : 0);
    setBilateralWindow(slot, uint8_t(inst->filterBilateralConfig2.load()));
    // Must be set before the frame mode call, which is given the handle and not the slot, and
    // reaches the camera through register calls on that handle.
    inst->slot = slot;
    // Called without handleMutex, since ORVK40setFrameMode takes it itself. It also reads the raw
    // frame size again.
    if (ORVK40setFrameMode(handle, inst->frameMode.load()) != ORV_StatusOk) {
        std::lock_guard lock(inst->handleMutex);
        // Withdraws the slot under the lock before it is closed. deviceLost stays set, so the
        // capture thread tries again after its pause.
        inst->slot = -1;
        closeDevice(slot);
        return false;
    }
    // Cleared last, once the camera has its settings back.
    inst->deviceLost = false;
    orv::event(handle, orv::level::kConnection, ORV_StatusInformation, "captureThread: K40 back");
    return true;
}

// Body of the capture thread. Each round does one thing: wait out a pause, look for a lost camera,
// or read a frame and pass it on. Each path returns to the loop condition, so a close is noticed
// between any two steps. The thread must have ended before the record is deleted, which closeImpl
// ensures by joining it.
void captureRunFunction(ORV_WrapperInst *handle) {
    K40Inst *inst = instOf(handle);
    if (!inst) return;
    uint32_t backoffMs = 0;
    // Counts in a row: a good frame, or a failure of another kind, sets it back to 0.
    int failedTransfers = 0;
    while (!inst->abortCaptureThread.load() && !inst->closing.load()) {
        if (inst->pauseCaptureThread.load()) {
            // Idle for at most 250 ms at a time; the end of the pause or the
            // close wakes the thread at once.
            std::unique_lock lock(inst->pauseMutex);
            inst->pauseWake.wait_for(lock, std::chrono::milliseconds(250), [inst] {
                return !inst->pauseCaptureThread.load() || inst->abortCaptureThread.load() || inst->closing.load();
            });
            // Goes round again instead of reading at once, because the wait may have ended by
            // time-out or because of a close.
            continue;
        }
        if (inst->deviceLost.load()) {
            if (orv::guard([&] { return tryReconnect(handle, inst); })) {
                backoffMs = 0;
                failedTransfers = 0;
            } else {
                idleUnlessClosing(inst, kCaptureBackoffMaxMs);
            }
            continue;
        }
        ORV_Frame *frame = nullptr;
        // Stays kOk when getFrameInstant returns before the read, for example during a close. Such
        // a round does not count as a failed transfer.
        int code = kOk;
        // Taken before the read to tell a failure that came at once from one that took its time.
        const uint32_t started = ORVgetTickCount();
        const ORV_Status s = orv::guard([&]() -> ORV_Status { return getFrameInstant(handle, &frame, &code); });
        if (s == ORV_StatusOk && frame) {
            backoffMs = 0;
            failedTransfers = 0;
            // The frame is handed over here and not touched again by this thread. The grabber is
            // loaded anew for each frame.
            ORVgrabCallbackEnqueue(handle, inst->grabInst.load(), inst->frameQueue, frame);
            continue;
        }
        // A camera that answers (a time-out, a refusal) is still there; one
        // whose transfers fail is lost after a few tries, when it is known
        // well enough to be found again.
        failedTransfers = (code == kTransferFailed || code == kInvalidSlot) ? failedTransfers + 1 : 0;
        // With an unknown identity tryReconnect could not tell which camera to look for. The slot
        // is then kept and the reads go on with the back-off below.
        if (failedTransfers >= kLostAfterFailedTransfers && inst->identity != 0) {
            orv::guard([&] {
                markLost(handle, inst);
                return true;
            });
            continue;
        }
        // Unsigned subtraction gives the right duration even when the tick counter wraps between
        // the two readings.
        if (ORVgetTickCount() - started < kCaptureBackoffFirstMs) {
            // Quick failures in a row pause for 50, 100, 200, 400 and then 500 ms, the doubled 800
            // being cut to the maximum.
            backoffMs = backoffMs == 0 ? kCaptureBackoffFirstMs : std::min(2 * backoffMs, kCaptureBackoffMaxMs);
            idleUnlessClosing(inst, backoffMs);
        } else {
            // A failure that took 50 ms or more has already slowed the loop down, so the next read
            // follows without a pause.
            backoffMs = 0;
        }
    }
}

// Loads the lens calibration file into the record and the driver slot.
ORV_Status loadCalibrationFile(ORV_WrapperInst *handle, K40Inst *inst, const char *name) {
    // Checks the whole file before anything is stored: the size is found by seeking to the end,
    // the content is read and parsed into local tables, and then the record and the driver slot
    // get them. The slot must already be open.
    std::FILE *f = std::fopen(name, "rb");
    if (!f) {
        orv::event(handle, orv::level::kFailure, ORV_StatusInvalidParameter, "ORVopen K40: Could not open calibration file!", errno);
        return ORV_StatusInvalidParameter;
    }
    // Closes the file on each early return, and also if allocating the buffer throws.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(f, std::fclose);
    if (std::fseek(f, 0, SEEK_END) != 0) {
        file.reset();
        orv::event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Could not seek in calibration file!",
              ORV_StatusRuntimeError);
        return ORV_StatusRuntimeError;
    }
    // ftell returns -1 on failure, which must not reach the conversion to size_t below.
    const long size = std::ftell(f);
    if (size < 0) {
        file.reset();
        orv::event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Could not ftell calibration file!",
              ORV_StatusRuntimeError);
        return ORV_StatusRuntimeError;
    }
    if (std::fseek(f, 0, SEEK_SET) != 0) {
        file.reset();
        orv::event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Could not seek in calibration file!",
              ORV_StatusRuntimeError);
        return ORV_StatusRuntimeError;
    }
    // A file of another size than a complete one is refused unread (below):
    // only read what a complete file may hold, plus one byte to notice more.
    const size_t want = std::min<size_t>(size_t(size), kCalibrationFileBytes + 1);
    std::vector<uint8_t> buffer(want);
    // An empty file is not read at all. It passes the length check with 0 bytes and leaves the
    // decision to the parser.
    const size_t got = want ? std::fread(buffer.data(), 1, want, f) : 0;
    if (got != want) {
        file.reset();
        orv::event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Error reading calibration file", int32_t(got));
        return ORV_StatusRuntimeError;
    }
    // release() gives up ownership, so the file is closed once here and the result of closing can
    // be checked.
    if (std::fclose(file.release()) != 0) {
        orv::event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Error reading calibration file", int32_t(got));
        return ORV_StatusRuntimeError;
    }
    // Local until the parser accepts the file. A refused file leaves the record's tables empty,
    // which elsewhere means that no calibration was set.
    DirectionTables tables;
    if (!parseCalibrationFile(buffer, tables)) {
        orv::event(handle, orv::level::kFailure, ORV_StatusInvalidParameter, "ORVopen K40: Invalid calibration file");
        return ORV_StatusInvalidParameter;
    }
    // The record keeps the tables because tryReconnect needs them for a camera that comes back.
    inst->calibX = std::move(tables.x);
    inst->calibY = std::move(tables.y);
    inst->calibZ = std::move(tables.z);
    // Takes the pointers from the record, since the local tables have been moved from. If the
    // driver refuses, the tables stay in the record and the failed open ends in closeImpl, which
    // resets the slot.
    if (set3DCalibArrays(inst->slot, inst->calibX.data(), inst->calibY.data(), inst->calibZ.data()) != kDepthOk) {
        orv::event(handle, orv::level::kDetail, ORV_StatusRuntimeError, "ORVopen K40: Cannot set calibration data");
        return ORV_StatusRuntimeError;
    }
    orv::event(handle, orv::level::kFailure, ORV_StatusInformation, "ORVopen K40: custom lens calibration file applied");
    return ORV_StatusOk;
}

// Reads a zFactors file and reports how it ended. zFactors are not supported:
// the caller refuses the open whatever the outcome.
void readZFactorsFile(ORV_WrapperInst *handle, const char *name) {
    std::FILE *f = std::fopen(name, "r");
    // A file that cannot be opened gets no event of its own; openSteps refuses the open with its
    // own event anyway.
    if (!f) return;
    // Allows 64 characters for each value. The size is tested before a chunk is appended, so the
    // text can exceed the limit by less than one chunk of 4096 bytes.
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
        orv::event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "zFactors: Parse error", int32_t(o.count));
        break;
    case ZFactorsResult::TooMany:
        orv::event(handle, orv::level::kFailure, ORV_StatusInvalidParameter, "zFactors: Too many values", int32_t(o.count));
        break;
    case ZFactorsResult::EndedEarly:
        orv::event(handle, orv::level::kFailure, ORV_StatusInvalidParameter, "zFactors: End of file reached early", int32_t(o.count));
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
        // At most 64 characters are looked at, so a PON without a terminator does not send the
        // search further. The comparison is exact, including upper and lower case.
        const std::string_view pon(config->pon, strnlen(config->pon, 64));
        const Product *row = nullptr;
        for (const Product &p : kProducts)
            if (pon == p.pon) row = &p;
        // Refused before any device is touched.
        if (!row) {
            orv::event(handle, orv::level::kFailure, ORV_StatusWarning, "ORVopen K40: Unrecognized PON");
            return ORV_StatusDeviceUnreachable;
        }
        productCode = int(row->productCode);
    }
    // Either criterion is enough. The one not given is passed on as 0: a serial number alone goes
    // with product code 0.
    const bool select = config->pon || config->serialNumber != 0;
    const int code = select ? openDevice(slot, productCode, int(config->serialNumber), kOpenSelect)
                            : openDevice(slot, 0, 0, kOpenFirst);
    // All failures below return the same status; just the event tells a busy camera from one that
    // failed its reset or was not found.
    if (code == kOk) return ORV_StatusOk;
    if (code == kDeviceBusy) {
        orv::event(handle, orv::level::kFailure, ORV_StatusDeviceUnreachable,
              "ORVopen K40: K40 found but in use by another program (cannot claim its interface)", code);
    } else if (code == kTransferFailed) {
        orv::event(handle, orv::level::kFailure, ORV_StatusDeviceUnreachable, "ORVopen K40: K40 found but its USB reset failed",
              code);
    } else if (select) {
        orv::event(handle, orv::level::kFailure, ORV_StatusWarning,
              "ORVopen K40: K40 with specified PON and/or serial number not found");
    } else {
        orv::event(handle, orv::level::kFailure, ORV_StatusDeviceUnreachable, "ORVopen K40: No device found");
    }
    return ORV_StatusDeviceUnreachable;
}

// The steps of an open, in an order that matters: the camera first, since the later steps talk to
// it, and the capture thread last, so that it starts with everything set. A failing step simply
// returns; ORVK40open then calls closeImpl, which undoes what has been done so far.
ORV_Status openSteps(ORV_Config *config, ORV_WrapperInst *handle, K40Inst *inst) {
    // Changes the caller's configuration, so the caller can see the value that was used.
    if (config->averageWindowLength > 12) {
        orv::event(handle, orv::level::kFailure, ORV_StatusInformation,
              "ORVopen K40: averageWindowLength too high. Set to its maximum of 12");
        config->averageWindowLength = 12;
    }
    int slot = -1;
    if (ORV_Status s = selectCamera(config, handle, &slot); s != ORV_StatusOk) return s;
    // Stored as soon as the camera is open, so that closeImpl gives it back if a later step fails.
    inst->slot = slot;
    orv::event(handle, orv::level::kSetting, ORV_StatusInformation, "ORVopen K40: Connected");

    // Also sets the raw frame size, without which getFrameInstant would not know how much to read.
    if (ORV_Status s = ORVK40setFrameMode(handle, config->frameMode); s != ORV_StatusOk) {
        orv::event(handle, orv::level::kFailure, s, "ORVopen ORVsetFrameMode:", s);
        return s;
    }
    // Follows the selection of the camera because the tables are loaded into its slot. A null or
    // empty name keeps the built-in ones.
    if (config->calibFileName && config->calibFileName[0])
        if (ORV_Status s = loadCalibrationFile(handle, inst, config->calibFileName); s != ORV_StatusOk) return s;
    if (config->wigglingFileName && config->wigglingFileName[0])
        orv::event(handle, orv::level::kFailure, ORV_StatusWarning,
              "WARNING! ORVopen K40: parameter wigglingFilename no longer supported. Please use ORVwigglingUpdate()");

    uint32_t version = 0;
    if (ORV_Status s = ORVK40readRegister(handle, 56, &version, nullptr); s != ORV_StatusOk) {
        orv::event(handle, orv::level::kFailure, s, "ORVopen K40: Reading version failed");
        return s;
    }
    // Kept for the frame headers: fillFrameHeader unpacks it for each frame instead of asking the
    // camera again.
    inst->firmwareVersion = version;
    // Smoothing starts switched off with a window of 3. The values go to the driver and into the
    // record alike, since tryReconnect restores them from the record.
    inst->imgProcConfig = 0;
    setBilateralStatus(slot, 0);
    inst->filterBilateralConfig2 = 3;
    setBilateralWindow(slot, 3);

    if (config->zFactorsFileName && config->zFactorsFileName[0]) {
        readZFactorsFile(handle, config->zFactorsFileName);
        orv::event(handle, orv::level::kFailure, ORV_StatusNotSupported, "ORVopen K40: zFactors currently not supported");
        return ORV_StatusNotSupported;
    }
    // Other queue modes, or a length of 0, leave the queue unset. That matters below, where the
    // queue helps to decide whether a capture thread is started.
    if (config->frameQueueLength != 0 &&
        (config->frameQueueMode == ORV_QueueModeDropOldest || config->frameQueueMode == ORV_QueueModeDropCurrent)) {
        if (ORV_Status s = OFQinit(config->frameQueueLength, config->frameQueueMode, &inst->frameQueue);
            s != ORV_StatusOk) {
            orv::event(handle, orv::level::kFailure, s, "ORVopen K40: Error initializing frameQueue", s);
            return s;
        }
    }
    if (config->averageWindowLength != 0) {
        // A local copy, as the register call takes a pointer to the value and the configuration is
        // still needed below.
        uint32_t n = config->averageWindowLength;
        if (ORV_Status s = ORVK40writeRegister(handle, 11, &n, nullptr); s != ORV_StatusOk) {
            orv::event(handle, orv::level::kFailure, s, "ORVopen K40: Error in ORVwriteRegister SequenceLength", s);
            return s;
        }
        // A length of 1 is just written to the camera. Lengths from 2 to 12 also read the
        // integration time and the modulation frequency and write them back, and then end in
        // ORV_StatusNotSupported.
        if (config->averageWindowLength > 1) {
            uint32_t it = 0;
            if (ORV_Status s = ORVK40getIntegrationTime(handle, &it); s != ORV_StatusOk) {
                orv::event(handle, orv::level::kFailure, s, "ORVopen K40: Error in ORVgetIntegrationTime", s);
                return s;
            }
            if (ORV_Status s = ORVK40setIntegrationTime(handle, it); s != ORV_StatusOk)
                orv::event(handle, orv::level::kFailure, s,
                      "ORVopen K40: Error in ORVsetIntegrationTime. Please make sure that all sequences have the "
                      "desired integration time:",
                      s);
            uint32_t mf = 0;
            if (ORV_Status s = ORVK40getModulationFrequency(handle, &mf); s != ORV_StatusOk) {
                orv::event(handle, orv::level::kFailure, s, "ORVopen K40: Error in ORVgetModulationFrequency", s);
                return s;
            }
            if (ORV_Status s = ORVK40setModulationFrequency(handle, mf); s != ORV_StatusOk)
                orv::event(handle, orv::level::kFailure, s,
                      "ORVopen K40: Error in ORVsetModulationFrequency. Please make sure that all sequences have "
                      "the desired modulation frequency:",
                      s);
            orv::event(handle, orv::level::kFailure, ORV_StatusNotSupported, "ORVopen K40: averageWindowLength currently not supported");
            return ORV_StatusNotSupported;
        }
    }
    const ORV_FrameArrivedInst *fa = handle->frameArrivedInst;
    const bool callbacks = fa && (fa->frameArrived || fa->frameArrivedEx);
    // With neither a callback nor a queue nobody would receive frames from a thread.
    // ORVK40getFrame then reads from the camera itself.
    if (!callbacks && !inst->frameQueue) return ORV_StatusOk;

    // The camera's product code and serial number, so that the capture thread
    // can find the same camera again if it is lost (0: not known, not looked for).
    if (getRegister(inst->slot, kRegIdentity, &inst->identity) != kOk) inst->identity = 0;
    orv::event(handle, orv::level::kSetting, ORV_StatusInformation, "ORVopen K40: Starting capture thread. Polling ORVgetFrame()");
    try {
        // The thread reads the record through the handle, so handle->inst has to be set by now;
        // ORVK40open does that before these steps.
        inst->captureThread = orv::startThread(orvSink(handle), "captureThread", captureRunFunction, handle);
    } catch (const std::system_error &e) {
        orv::event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen K40: Could not start captureThread", e.code().value());
        return ORV_StatusRuntimeError;
    }
    return ORV_StatusOk;
}

// Takes an instance apart from the outside in: stop new work, end the capture thread, then release
// the grabber, the queue and the slot, and finally the record. A step that fails returns at once
// and keeps the record, so the handle still refers to valid memory.
ORV_Status closeImpl(ORV_WrapperInst *handle) {
    K40Inst *inst = instOf(handle);
    if (!inst) return ORV_StatusInvalidParameter;
    // Set first, so that new reads and frame mode changes are refused while the rest is taken
    // down.
    inst->closing = 1;
    setCaptureFlag(inst, &K40Inst::abortCaptureThread, 1);
    if (inst->captureThread.joinable()) {
        // A close from a callback on the capture thread cannot wait for itself. The flags stay
        // set, so the thread ends after the callback returns, and a later close from another
        // thread can join it.
        if (inst->captureThread.get_id() == std::this_thread::get_id()) {
            orv::event(handle, orv::level::kFailure, ORV_StatusIllegalOperation, "ORVclose: Failed to join captureThread",
                  ORV_StatusIllegalOperation);
            return ORV_StatusIllegalOperation;
        }
        // From here on the capture thread no longer uses the grabber, the queue or the slot, so
        // they can be released. This has to come before all of those steps.
        inst->captureThread.join();
    }
    // A frame mode change still running finishes first.
    { std::lock_guard lock(inst->handleMutex); }
    // Swapped out first, so that the record no longer points to the grabber while it is being
    // closed.
    ORV_GrabInst *grab = inst->grabInst.exchange(nullptr);
    if (ORV_Status s = OGRBclose(&grab); s != ORV_StatusOk) {
        orv::event(handle, orv::level::kFailure, s, "ORVclose: Failed to close grabber");
        return s;
    }
    if (inst->frameQueue) {
        if (ORV_Status s = OFQclose(&inst->frameQueue); s != ORV_StatusOk) {
            orv::event(handle, orv::level::kFailure, s, "ORVclose: Failed to close frameQueue");
            return s;
        }
        inst->frameQueue = nullptr;
    }
    // The slot is -1 when no camera was opened or when markLost has already given it back.
    if (inst->slot >= 0) {
        // The slot goes back to the built-in tables before ours are freed.
        if (!inst->calibX.empty()) set3DCalibArrays(inst->slot, nullptr, nullptr, nullptr);
        if (closeDevice(inst->slot) != kOk) {
            orv::event(handle, orv::level::kFailure, ORV_StatusRuntimeError, "ORVclose: Failed to close device");
            return ORV_StatusRuntimeError;
        }
        inst->slot = -1;
    }
    // Comes last, since all the steps above use the record. Clearing handle->inst keeps later
    // calls from following a dangling pointer.
    delete inst;
    handle->inst = nullptr;
    return ORV_StatusOk;
}

} // namespace

// Creates the record, runs the opening steps and cleans up if one of them fails. The status
// returned is that of the failed step, not that of the cleanup.
ORV_Status ORVK40open(ORV_Config *config, ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        if (!config || !handle) {
            if (handle) orv::event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "ORVopen K40: config or handle missing");
            return ORV_StatusInvalidParameter;
        }
        auto *inst = new (std::nothrow) K40Inst;
        if (!inst) return ORV_StatusOutOfMemory;
        // Attached before the steps run, because the frame mode and the capture thread find the
        // record through the handle.
        handle->inst = inst;
        const ORV_Status s = openSteps(config, handle, inst);
        if (s != ORV_StatusOk) closeImpl(handle);
        return s;
    });
}

ORV_Status ORVK40close(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status { return closeImpl(handle); });
}

// Tells whether an instance is attached to the handle; it stays true while a lost camera is being
// looked for.
bool ORVK40isRunning(ORV_WrapperInst *handle) { return instOf(handle) != nullptr; }

// Asks the camera itself by reading register 0; the value is dropped, only the success counts.
// While the camera is marked as lost, the test stops before the register read.
bool ORVK40isConnected(ORV_WrapperInst *handle) {
    K40Inst *inst = instOf(handle);
    uint32_t v;
    return inst && !inst->deviceLost.load() && getRegister(inst->slot, 0, &v) == kOk;
}

// Switches the camera's output and then learns the new raw frame size. Capture is paused for the
// duration, and handleMutex keeps frames from being read with the old size.
ORV_Status ORVK40setFrameMode(ORV_WrapperInst *handle, ORV_FrameMode mode) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        // Set before the mutex is taken, so that the capture thread goes idle instead of competing
        // for the lock. The former value is kept because the user may have paused the capture
        // already.
        const uint8_t wasPaused = inst->pauseCaptureThread.exchange(1);
        // Restores the pause flag on each way out. It is declared before the lock and therefore
        // destroyed after it, so the capture thread resumes when the mutex is free again.
        struct Restore {
            K40Inst *i;
            uint8_t v;
            ~Restore() { setCaptureFlag(i, &K40Inst::pauseCaptureThread, v); }
        } restore{inst, wasPaused};
        if (inst->closing.load()) {
            orv::event(handle, orv::level::kDetail, ORV_StatusIllegalOperation, "ORVsetFrameMode: Instance is closing");
            return ORV_StatusIllegalOperation;
        }
        std::lock_guard lock(inst->handleMutex);
        // For the current configuration no register is written; the frame size is still read, so
        // that it matches what the camera sends.
        if (mode != ORV_FrameModeCurrentConfig) {
            struct Row {
                uint32_t andMask, orMask, r132, r133;
            };
            Row row;
            switch (mode) {
            // Distance and X/Y/Z modes share their settings because the coordinates are computed
            // here from the distance sub-image.
            case ORV_FrameModeDistAmp:
            case ORV_FrameModeXYZAmp: row = {0xF8FFFEDF, 0x008000C0, 0x123, 4}; break;
            case ORV_FrameModeDistAmpFlags:
            case ORV_FrameModeXYZAmpFlags: row = {0xE0FFFFDF, 0x008001C0, 0x123, 4}; break;
            case ORV_FrameModeXYZ: row = {0xFEFFFE5F, 0x00800040, 0x123, 4}; break;
            case ORV_FrameModeRawPhases: row = {0xFFFFFFFF, 0x1FE001E0, 0x123, 4}; break;
            case ORV_FrameModeIntensities: row = {0xFF9FFE3F, 0x00000020, 0x10123, 1}; break;
            default:
                // Returns before any register is written, so an unknown mode leaves the camera and
                // the stored mode as they were.
                orv::event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetFrameMode: frameMode not supported", mode);
                return ORV_StatusNotSupported;
            }
            uint32_t r15 = 0;
            if (ORV_Status s = ORVK40readRegister(handle, 15, &r15, nullptr); s != ORV_StatusOk) return s;
            // First clears the bits missing from andMask, then sets those of orMask; the others
            // keep their value. Going to intensities from 0x00800040, the mask leaves 0x00800000
            // and the result is 0x00800020.
            r15 = (r15 & row.andMask) | row.orMask;
            // The second value for register 15 adds the bits 0x1E00 to the first: 0x00800020
            // becomes 0x00801E20.
            uint32_t v132 = row.r132, v133 = row.r133, v15b = r15 | 0x1E00;
            // Registers 132 and 133 come first, then register 15 twice, without and with the extra
            // bits. An error ends the sequence where it stands; the values already written are not
            // taken back.
            if (ORV_Status s = ORVK40writeRegister(handle, 132, &v132, nullptr); s != ORV_StatusOk) return s;
            if (ORV_Status s = ORVK40writeRegister(handle, 133, &v133, nullptr); s != ORV_StatusOk) return s;
            if (ORV_Status s = ORVK40writeRegister(handle, 15, &r15, nullptr); s != ORV_StatusOk) return s;
            if (ORV_Status s = ORVK40writeRegister(handle, 15, &v15b, nullptr); s != ORV_StatusOk) return s;
            // The wait is spent with the mutex held, so no frame is read meanwhile, and the frame
            // size is asked for afterwards.
            ORVmsleep(1000);
        }
        inst->frameMode = mode;
        uint32_t size = 0;
        if (ORV_Status s = ORVK40readRegister(handle, 3, &size, nullptr); s != ORV_StatusOk) {
            orv::event(handle, orv::level::kSetting, s, "ORVsetFrameMode: Cannot read rawDataSize");
            return s;
        }
        // The device's word is untrusted: a raw frame holds at most four
        // sub-images, and no more is ever allocated for one.
        if (size > kMaxRawFrameBytes) {
            orv::event(handle, orv::level::kSetting, ORV_StatusRuntimeError, "ORVsetFrameMode: Cannot read rawDataSize", int32_t(size));
            return ORV_StatusRuntimeError;
        }
        // Used by the next getFrameInstant both for its buffer and for the length of the read.
        inst->rawDataSize = size;
        return ORV_StatusOk;
    });
}

// Has two ways to get a frame: from the queue when a capture thread runs, otherwise straight from
// the camera on the caller's thread.
ORV_Status ORVK40getFrame(ORV_WrapperInst *handle, ORV_Frame **out, uint32_t timeoutMs) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst || !out) return ORV_StatusInvalidParameter;
        *out = nullptr;
        // The thread already reads the camera, so frames come from its queue. With callbacks but
        // no queue there is nothing to fetch here, and the call is refused.
        if (inst->captureThread.joinable()) {
            if (!inst->frameQueue) {
                orv::event(handle, orv::level::kFailure, ORV_StatusIllegalOperation,
                      "ORVgetFrame: Frame queueing must be enabled or frame queueing and frameArrived callback both "
                      "must be disabled in ORVopen");
                return ORV_StatusIllegalOperation;
            }
            return OFQdequeue(inst->frameQueue, out, timeoutMs);
        }
        const uint32_t deadline = ORVgetTickCount() + timeoutMs;
        for (;;) {
            // The read comes before the time check, so a time-out of 0 still makes one attempt.
            // Failed reads of any kind are repeated until the deadline, and the caller then sees
            // ORV_StatusTimeOut.
            if (getFrameInstant(handle, out) == ORV_StatusOk && *out) break;
            // The signed difference works across a wrap of the tick counter: with a deadline of
            // 0x10 and a tick of 0xFFFFFFF8 it is -24, so the loop goes on. This holds for
            // time-outs below 2^31 ms.
            if (int32_t(ORVgetTickCount() - deadline) >= 0) return ORV_StatusTimeOut;
            ORVmsleep(1);
        }
        // A frame read on demand has not passed the capture thread, so the grabber gets it here.
        if (ORV_Status s = ORVgrab(handle, inst->grabInst.load(), *out); s != ORV_StatusOk) return s;
        return *out ? ORV_StatusOk : ORV_StatusTimeOut;
    });
}

// Empties the queue without stopping the capture, so new frames can arrive right after. Without a
// queue the call is refused.
ORV_Status ORVK40flushFrameQueue(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        if (!inst->frameQueue) {
            orv::event(handle, orv::level::kFailure, ORV_StatusIllegalOperation, "ORVgetFrame: Frame queueing must be enabled in ORVopen");
            return ORV_StatusIllegalOperation;
        }
        return OFQclear(inst->frameQueue);
    });
}

// Both parameters are switches: a value above 0, such as 0.5, turns them on; 0, negative values
// and NaN turn them off.
ORV_Status ORVK40setLibParam(ORV_WrapperInst *handle, ORV_LibParam p, float value) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        // The capture thread may be asleep waiting for this flag, which is why it is changed
        // through setCaptureFlag. The phase switch is a plain store that takes effect with the
        // next frame built.
        if (p == ORV_LibParamPauseCaptureThread) setCaptureFlag(inst, &K40Inst::pauseCaptureThread, value > 0 ? 1 : 0);
        else if (p == ORV_LibParamOutputPhase) inst->outputPhase = value > 0 ? 1 : 0;
        else {
            orv::event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetLibParam: LibParam not supported", p);
            return ORV_StatusNotSupported;
        }
        return ORV_StatusOk;
    });
}

// Returns 1.0 or 0.0 rather than the number that was set, so 0.5 reads back as 1.0. The pause
// parameter also reads 1.0 while ORVK40setFrameMode is running, because it uses the same flag.
ORV_Status ORVK40getLibParam(ORV_WrapperInst *handle, ORV_LibParam p, float *value) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst || !value) return ORV_StatusInvalidParameter;
        if (p == ORV_LibParamPauseCaptureThread) *value = inst->pauseCaptureThread.load() ? 1.0f : 0.0f;
        else if (p == ORV_LibParamOutputPhase) *value = inst->outputPhase.load() ? 1.0f : 0.0f;
        else {
            orv::event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVgetLibParam: LibParam not supported", p);
            return ORV_StatusNotSupported;
        }
        return ORV_StatusOk;
    });
}

// Works on the record's grabInst, which the capture thread and ORVK40getFrame load again for each
// frame and closeImpl closes.
ORV_Status ORVK40startGrabbing(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                               ORV_GrabbingConfig *config) {
    return orv::guard([&]() -> ORV_Status {
        K40Inst *inst = instOf(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        return orvStartGrabbingInSlot(inst->grabInst, handle, libNameVer, deviceInfo, config);
    });
}

// `extern` is needed because a const object at namespace scope would otherwise be local to its
// source file. The designated initializers have to keep the order in which the members are
// declared.
extern const orv::Interface orvK40Interface = {
    .name = "K40",
    .deviceClass = 2,
    .open = ORVK40open,
    .ops =
        {
            .close = ORVK40close,
            .getDeviceInfo = ORVK40getDeviceInfo,
            .isRunning = ORVK40isRunning,
            .isConnected = ORVK40isConnected,
            .setFrameMode = ORVK40setFrameMode,
            .getFrame = ORVK40getFrame,
            .flushFrameQueue = ORVK40flushFrameQueue,
            .setIntegrationTime = ORVK40setIntegrationTime,
            .getIntegrationTime = ORVK40getIntegrationTime,
            .setFrameRate = ORVK40setFrameRate,
            .getFrameRate = ORVK40getFrameRate,
            .setModulationFrequency = ORVK40setModulationFrequency,
            .getModulationFrequency = ORVK40getModulationFrequency,
            .setGlobalOffset = ORVK40setGlobalOffset,
            .getGlobalOffset = ORVK40getGlobalOffset,
            .readRegister = ORVK40readRegister,
            .writeRegister = ORVK40writeRegister,
            .setLibParam = ORVK40setLibParam,
            .getLibParam = ORVK40getLibParam,
            .sendReset = ORVK40sendReset,
            .startGrabbing = ORVK40startGrabbing,
            .flashUpdate = ORVK40flashUpdate,
            .flashRead = ORVK40flashRead,
            .writeCurrentConfigToNvm = ORVK40writeCurrentConfigToNvm,
            .restoreDefaultConfig = ORVK40restoreDefaultConfig,
        },
};
