// The JPEG decoding switch of a handle.
#include "format/jpeg_switch.h"

#include <cstdlib>

// Allocates and frees the flag behind jpgInst with malloc and free, replacing an existing one.
ORV_Status ORVjpgInit(ORV_WrapperInst *handle) {
    if (!handle) return ORV_StatusInvalidParameter;
    auto *flag = static_cast<uint8_t *>(std::malloc(1));
    if (!flag) return ORV_StatusOutOfMemory;
    *flag = 1;
    // Freed only once the new flag exists, so OutOfMemory keeps the old switch.
    std::free(handle->jpgInst);
    handle->jpgInst = flag;
    return ORV_StatusOk;
}

ORV_Status ORVjpgClose(ORV_WrapperInst *handle) {
    if (!handle) return ORV_StatusInvalidParameter;
    std::free(handle->jpgInst);
    // A repeated close then frees null, which does nothing.
    handle->jpgInst = nullptr;
    return ORV_StatusOk;
}
