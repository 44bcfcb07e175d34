// The interfaces ORVopen tries, in order. Adding a device kind adds a row.
#include "core/handle.h"

extern const ORV_Interface orvEthInterface; // eth/eth_interface.cpp
extern const ORV_Interface orvUartInterface; // uart/uart_interface.cpp
extern const ORV_Interface orvStreamInterface; // playback/playback.cpp

const ORV_Interface *const orvInterfaces[] = {
    &orvEthInterface,
    &orvUartInterface,
    &orvStreamInterface,
};
const unsigned orvInterfaceCount = sizeof orvInterfaces / sizeof orvInterfaces[0];
