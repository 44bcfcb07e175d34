// The interfaces ORVopen tries, in order. Adding a device kind adds a row.
#include "api/interface_table.h"

#include "core/events.h"

using namespace orv;

extern const Interface orvEthInterface; // eth/eth_interface.cpp
extern const Interface orvK40Interface; // k40/k40_interface.cpp
extern const Interface orvUartInterface; // uart/uart_interface.cpp
extern const Interface orvStreamInterface; // playback/playback.cpp

const Interface *const orvInterfaces[] = {
    &orvEthInterface,
    &orvK40Interface,
    &orvUartInterface,
    &orvStreamInterface,
};
const unsigned orvInterfaceCount = sizeof orvInterfaces / sizeof orvInterfaces[0];

ORV_Status orv::answerEmptySlot(ORV_WrapperInst *handle) {
    if (!handle->ops.close) return ORV_StatusIllegalOperation;
    orv::event(handle, orv::level::kDetail, ORV_StatusNotSupported, "Operation not supported by this interface");
    return ORV_StatusNotSupported;
}
