// The interfaces ORVopen tries, in order. Adding a device kind adds a row.
#include "api/handle.h"

extern const ORV_Interface orvEthInterface; // eth/eth_open.cpp
extern const ORV_Interface orvUartInterface; // uart/uart_interface.cpp
extern const ORV_Interface orvStreamInterface; // stream/playback.cpp

const ORV_Interface *const orvInterfaces[] = {
    &orvEthInterface,
    &orvUartInterface,
    &orvStreamInterface,
};
const unsigned orvInterfaceCount = sizeof orvInterfaces / sizeof orvInterfaces[0];
