// The undistortion state of a handle: created when an Ethernet device opens,
// released when it closes (after its frame thread has ended).
#include "lens/undistort_state.h"

#include "lens/undistort.h"
#include "lens/undistort_inst.h"

#include <new>

ORV_Status ORVundistortInit(ORV_WrapperInst *handle) {
    if (!handle) return ORV_StatusInvalidParameter;
    auto *state = new (std::nothrow) ORV_UndistortInst;
    if (!state) return ORV_StatusOutOfMemory;
    state->enabled = 1;
    if (handle->undistortInst) (void)ORVundistortClose(handle);
    handle->undistortInst = state;
    return ORV_StatusOk;
}

ORV_Status orvUndistortSetEnabled(ORV_WrapperInst *handle, bool enabled) {
    if (!handle || !handle->undistortInst) return ORV_StatusRuntimeError;
    handle->undistortInst->enabled.store(enabled ? 1 : 0);
    return ORV_StatusOk;
}

bool orvUndistortEnabled(const ORV_WrapperInst *handle) {
    return handle && handle->undistortInst && handle->undistortInst->enabled.load();
}

ORV_Status ORVundistortClose(ORV_WrapperInst *handle) {
    if (!handle) return ORV_StatusInvalidParameter;
    ORV_UndistortInst *state = handle->undistortInst;
    if (!state) return ORV_StatusInvalidParameter;
    handle->undistortInst = nullptr;
    // The frame thread has ended: nobody uses the tables or the spare buffer.
    orvUndistortCacheFree(state->cache);
    state->cache = nullptr;
    delete state;
    return ORV_StatusOk;
}
