// The recorder: OGRBinit writes the moxstream header and starts a grabbing
// thread; OGRBgrab (called by the fan-out on the frame thread, through the
// hook OGRBinit sets) serializes each frame into a ring buffer; the grabbing thread
// moves the ring to the file; OGRBclose drains, patches the frame count and
// frees the instance.
#pragma once

#include <velmarix/recording.h>

#include "core/handle.h"
#include "core/fanout.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Size of the ring between the frame thread and the grabbing thread.
inline constexpr size_t orvGrabRingSize = 250000000;

// Starts a recording into config->filename with the header built from the
// library text and the device information. *grabInst is the interface's grab
// slot: refused (IllegalOperation) while it holds a running recording.
// Returns: Ok; InvalidParameter; IllegalOperation; OutOfMemory; RuntimeError.
ORV_Status OGRBinit(ORV_GrabbingConfig *config, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                    ORV_GrabInst **grabInst, ORV_InfoEventInst *infoEventInst);

namespace orv {
// OGRBinit with a ring of another size, for tests that need a small ring.
ORV_Status recorderInitWithRingSize(ORV_GrabbingConfig *config, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                                    ORV_GrabInst **grabInst, ORV_InfoEventInst *infoEventInst, size_t ringSize);
} // namespace orv

// Serializes one frame into the recording's ring (the fan-out's recorder hook).
ORV_Status OGRBgrab(ORV_GrabInst *grabInst, ORV_Frame *frame);

namespace orv {
// Extra header lines (the lens data of the camera, composed by
// orvComposeLensLines) for the recordings OGRBinit starts on this thread
// while the scope lives. The front end reads them from the device before it
// asks the interface to start recording, whose operation has no place for them.
class RecordingHeaderLinesScope {
public:
    explicit RecordingHeaderLinesScope(std::string lines);
    ~RecordingHeaderLinesScope();
    RecordingHeaderLinesScope(const RecordingHeaderLinesScope &) = delete;
    RecordingHeaderLinesScope &operator=(const RecordingHeaderLinesScope &) = delete;
};
} // namespace orv

// Stops the recording in *grabInst: waits for OGRBgrab calls still running on
// it, drains the ring into the file, writes the frame count into the header,
// frees the instance and sets *grabInst to null. Null *grabInst is Ok.
ORV_Status OGRBclose(ORV_GrabInst **grabInst);

namespace orv {
// Whether the grabbing thread is ready (frames are recorded from then on).
bool recorderIsRunning(ORV_GrabInst *grabInst);

// Frames accepted into the ring so far.
uint64_t recorderFrameCount(ORV_GrabInst *grabInst);
} // namespace orv

// The startGrabbing operation every interface shares: with a configuration it
// starts a recording into the slot, without one it empties the slot and stops
// the recording that was there. The slot is the interface record's.
template <typename Slot>
ORV_Status orvStartGrabbingInSlot(Slot &slot, ORV_WrapperInst *handle, uint8_t *libNameVer,
                                  ORV_DeviceInfo *deviceInfo, ORV_GrabbingConfig *config) {
    if (config) {
        ORV_GrabInst *current = slot.load();
        const ORV_Status status = OGRBinit(config, libNameVer, deviceInfo, &current, handle->infoEventInst);
        if (status == ORV_StatusOk) {
            // A finished recording that still sat in the slot is stopped first.
            ORV_GrabInst *previous = slot.exchange(current);
            if (previous && previous != current) OGRBclose(&previous);
        }
        return status;
    }
    ORV_GrabInst *taken = slot.exchange(nullptr);
    return OGRBclose(&taken);
}
