// The handle of an opened device, its event sink, its frame callbacks and the
// table of interfaces that ORVopen walks.
#pragma once

#include <velmarix/velmarix.h>

#include "frame/frame_queue.h"
#include "support/queue.h"

#include <atomic>
#include <cstdint>

struct ORV_UndistortInst;

// Event sink of a handle or a discovery.
struct ORV_InfoEventInst {
    void *handle;
    ORV_InfoEventCallback infoEvent;
    ORV_InfoEventExCallback infoEventEx;
    char *infoEventFilename; // owned (malloc)
    std::atomic<uint8_t> verbosity;
};

struct ORV_FrameArrivedInst {
    ORV_WrapperInst *handle;
    ORV_FrameArrivedCallback frameArrived;
    ORV_FrameArrivedExCallback frameArrivedEx;
};

namespace orv {
// The device-interface contract: the 25 operations an opened handle runs
// through. ORVopen copies the chosen row's table into the handle before the
// interface's open runs, and the exported front-ends (api/handle_ops.cpp) call
// the slots after checking the handle and writing the call log.
//
// Common to every slot, unless the slot says otherwise:
// - Thread: any client thread, concurrently with other slots and with the
//   interface's own threads; also from inside a frame or event callback (on the
//   interface's frame thread), except `close`. The interface serialises what
//   must be serialised itself (its own use count or mutex); the api layer holds
//   no lock while a slot runs.
// - Handle: never null (the front-end answers InvalidParameter first); its
//   `inst` may already be torn down by a close in progress, so a slot checks its
//   state and answers IllegalOperation (or InvalidParameter when there is none).
// - Statuses: Ok; InvalidParameter for a null out-parameter or a value out of
//   range; IllegalOperation while the handle closes or when the setting needs a
//   mode the handle is not in; TimeOut, DeviceUnreachable or RuntimeError from
//   the device exchange; OutOfMemory. Each failure is reported on the handle's
//   sink (core/events.h) with the interface's own text.
// - Blocking: a setting or register slot blocks for its device exchanges, each
//   bounded by the interface's answer time-out (Ethernet and USB bulk: 4 s per
//   request, K40: 2 s per transfer, serial: the line's answer time-outs); slots
//   that must wait for the device to apply a setting say so.
// - Optional: a slot an interface does not offer is left empty (null). The
//   front-end then answers NotSupported with one event for all slots ("Operation
//   not supported by this interface", level 10). `close` is never empty in a row:
//   an empty `close` means that no interface opened the handle, and every
//   front-end answers IllegalOperation.
struct InterfaceOps {
    // Stops the interface's threads (joining them), ends a running recording,
    // closes the frame queue and the device, and frees `inst`. Blocks until the
    // threads ended: at most one transfer or read time-out after it set its
    // closing flag (Ethernet and USB bulk wait up to 10 s for calls in
    // progress, then answer TimeOut and keep the handle usable). Must not be
    // called from a frame or event callback of the same handle (the thread
    // cannot join itself): answers IllegalOperation. A failure leaves the
    // handle open, so the client may try again. Required.
    ORV_Status (*close)(ORV_WrapperInst *handle);
    // Fills a new malloc'ed ORV_DeviceInfo (released with ORVfreeDeviceInfo)
    // from the device's registers or the recording's header. Blocks for the
    // exchanges it needs. Optional.
    ORV_Status (*getDeviceInfo)(ORV_WrapperInst *handle, ORV_DeviceInfo **deviceInfo);
    // Whether the interface's threads run (the handle delivers frames). Never
    // blocks, takes no lock; any thread. Optional (empty: false).
    bool (*isRunning)(ORV_WrapperInst *handle);
    // Whether the device answers (connection monitor's last result). Never
    // blocks, takes no lock; any thread. Optional (empty: false).
    bool (*isConnected)(ORV_WrapperInst *handle);
    // Selects the channels the device delivers; ORV_FrameModeCurrentConfig
    // changes nothing. May wait for the device to apply the mode (about 1 s);
    // NotSupported for a mode the device does not know. Optional.
    ORV_Status (*setFrameMode)(ORV_WrapperInst *handle, ORV_FrameMode frameMode);
    // Takes the oldest queued frame (the caller owns it: ORVfreeFrame), waiting
    // up to `timeout` ms (0: no limit) on the queue's condition variable;
    // TimeOut when none came, IllegalOperation without a frame queue or while
    // closing. Must not run while the same handle closes. Optional.
    ORV_Status (*getFrame)(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout);
    // Drops every queued frame; never waits for the device. Optional.
    ORV_Status (*flushFrameQueue)(ORV_WrapperInst *handle);
    // Exposure in microseconds: one register exchange each. Optional.
    ORV_Status (*setIntegrationTime)(ORV_WrapperInst *handle, uint32_t integrationTime);
    ORV_Status (*getIntegrationTime)(ORV_WrapperInst *handle, uint32_t *integrationTime);
    // Frames per second: one register exchange each. Optional.
    ORV_Status (*setFrameRate)(ORV_WrapperInst *handle, float frameRate);
    ORV_Status (*getFrameRate)(ORV_WrapperInst *handle, float *frameRate);
    // Modulation frequency in Hz, rounded to one the device type knows
    // (ORVgetValidModFreq); NotSupported for a device type without a table. A
    // set may wait for the device to apply it (K40: 1 s). Optional.
    ORV_Status (*setModulationFrequency)(ORV_WrapperInst *handle, uint32_t modulationFrequency);
    ORV_Status (*getModulationFrequency)(ORV_WrapperInst *handle, uint32_t *modulationFrequency);
    // Distance offset of the current modulation frequency; same exchanges and
    // waits as the modulation frequency. Optional.
    ORV_Status (*setGlobalOffset)(ORV_WrapperInst *handle, float globalOffset);
    ORV_Status (*getGlobalOffset)(ORV_WrapperInst *handle, float *globalOffset);
    // Reads or writes `*registerCount` consecutive registers from `address`
    // (null count: one); `*registerCount` returns how many were transferred.
    // `data` holds at least that many words. One exchange per request size the
    // transport allows. Optional.
    ORV_Status (*readRegister)(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount);
    ORV_Status (*writeRegister)(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount);
    // The library parameters the api layer does not answer itself (test
    // pattern, undistortion, verbosity, JPEG switch, frame counters are
    // answered there). Never block; a parameter the interface does not know is
    // NotSupported with its "LibParam not supported" event. Optional.
    ORV_Status (*setLibParam)(ORV_WrapperInst *handle, ORV_LibParam libParam, float value);
    ORV_Status (*getLibParam)(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value);
    // Asks the device to restart; the connection drops and the monitor
    // reconnects. Blocks for the request's exchange only. Optional.
    ORV_Status (*sendReset)(ORV_WrapperInst *handle);
    // Starts a recording into config->filename (null config: stops the running
    // one). The handle's frame thread then hands every frame to the recorder.
    // `libNameVer` and `deviceInfo` are the caller's and only read. Blocks only
    // for opening the file or joining the recorder's thread. Optional.
    ORV_Status (*startGrabbing)(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                                ORV_GrabbingConfig *config);
    // Writes or reads a flash target on the caller's thread, calling the
    // progress callback of the configuration on the same thread; blocks for
    // the whole transfer (up to 300 s). Optional.
    ORV_Status (*flashUpdate)(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config);
    ORV_Status (*flashRead)(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config);
    // Stores the current settings in the device's non-volatile memory, or
    // restores the factory settings; blocks until the device reports the
    // command done (seconds). Optional.
    ORV_Status (*writeCurrentConfigToNvm)(ORV_WrapperInst *handle);
    ORV_Status (*restoreDefaultConfig)(ORV_WrapperInst *handle);
};

// One row of the open sequence: an interface class (1 Ethernet, 2 K40/USB,
// 3 serial, 15 stream), its open function and its operations. ORVopen tries
// the rows in table order.
//
// `open` runs on the client's thread inside ORVopen with the handle's sink and
// callbacks already in place and `ops` already copied into the handle (a frame
// callback that fires during the open may call back into the handle). It blocks
// until the device answered or its time-out passed (Ethernet: 5 s). On failure
// it releases all it built (through its own close) and leaves `inst` as it
// found it; the open sequence then tries the next row.
struct Interface {
    const char *name;
    int32_t deviceClass;
    ORV_Status (*open)(ORV_Config *config, ORV_WrapperInst *handle);
    InterfaceOps ops;
};
} // namespace orv

// The interface table (api/interface_table.cpp); null-terminated by count.
extern const orv::Interface *const orvInterfaces[];
extern const unsigned orvInterfaceCount;

struct ORV_WrapperInst {
    void *inst;                            // the opened interface's own state
    ORV_InfoEventInst *infoEventInst;      // event sink
    ORV_FrameArrivedInst *frameArrivedInst;
    std::atomic<uint16_t> testPattern;     // 0 = none
    OVQ frameTimeDeltas;                   // capacity 50, drop oldest
    std::atomic<uint32_t> lastFrameTickCount;
    std::atomic<uint32_t> framesReceived;
    uint8_t *jpgInst;                      // JPEG decoding switch (Ethernet)
    ORV_UndistortInst *undistortInst;      // undistortion state (Ethernet)
    orv::InterfaceOps ops;                 // all empty until an interface opened
};
