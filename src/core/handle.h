// The handle of an opened device, its event sink, its frame callbacks and the
// table of interfaces that ORVopen walks.
#pragma once

#include <velmarix/velmarix.h>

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
// The 25 operations every interface provides, in slot order.
struct InterfaceOps {
    ORV_Status (*close)(ORV_WrapperInst *handle);
    ORV_Status (*getDeviceInfo)(ORV_WrapperInst *handle, ORV_DeviceInfo **deviceInfo);
    bool (*isRunning)(ORV_WrapperInst *handle);
    bool (*isConnected)(ORV_WrapperInst *handle);
    ORV_Status (*setFrameMode)(ORV_WrapperInst *handle, ORV_FrameMode frameMode);
    ORV_Status (*getFrame)(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout);
    ORV_Status (*flushFrameQueue)(ORV_WrapperInst *handle);
    ORV_Status (*setIntegrationTime)(ORV_WrapperInst *handle, uint32_t integrationTime);
    ORV_Status (*getIntegrationTime)(ORV_WrapperInst *handle, uint32_t *integrationTime);
    ORV_Status (*setFrameRate)(ORV_WrapperInst *handle, float frameRate);
    ORV_Status (*getFrameRate)(ORV_WrapperInst *handle, float *frameRate);
    ORV_Status (*setModulationFrequency)(ORV_WrapperInst *handle, uint32_t modulationFrequency);
    ORV_Status (*getModulationFrequency)(ORV_WrapperInst *handle, uint32_t *modulationFrequency);
    ORV_Status (*setGlobalOffset)(ORV_WrapperInst *handle, float globalOffset);
    ORV_Status (*getGlobalOffset)(ORV_WrapperInst *handle, float *globalOffset);
    ORV_Status (*readRegister)(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount);
    ORV_Status (*writeRegister)(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount);
    ORV_Status (*setLibParam)(ORV_WrapperInst *handle, ORV_LibParam libParam, float value);
    ORV_Status (*getLibParam)(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value);
    ORV_Status (*sendReset)(ORV_WrapperInst *handle);
    ORV_Status (*startGrabbing)(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                                ORV_GrabbingConfig *config);
    ORV_Status (*flashUpdate)(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config);
    ORV_Status (*flashRead)(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config);
    ORV_Status (*writeCurrentConfigToNvm)(ORV_WrapperInst *handle);
    ORV_Status (*restoreDefaultConfig)(ORV_WrapperInst *handle);
};

// One row of the open sequence: an interface class (1 Ethernet, 2 K40/USB,
// 3 serial, 15 stream), its open function and its operations. ORVopen tries
// the rows in table order.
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
