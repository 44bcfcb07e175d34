// The undistortion state of a handle: created when an Ethernet device opens,
// released when it closes (after its frame thread has ended).
#include "lens/undistort_state.h"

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

ORV_Status ORVundistortClose(ORV_WrapperInst *handle) {
    if (!handle) return ORV_StatusInvalidParameter;
    ORV_UndistortInst *state = handle->undistortInst;
    if (!state) return ORV_StatusInvalidParameter;
    handle->undistortInst = nullptr;
    // No remap table is built yet, so the cache is always empty here.
    delete state;
    return ORV_StatusOk;
}
