// The interfaces ORVopen tries, in order. Adding a device kind adds a row.
#include "core/handle.h"

extern const ORV_Interface orvEthInterface; // eth/eth_interface.cpp
extern const ORV_Interface orvK40Interface; // k40/k40_interface.cpp
extern const ORV_Interface orvUartInterface; // uart/uart_interface.cpp
extern const ORV_Interface orvStreamInterface; // playback/playback.cpp

const ORV_Interface *const orvInterfaces[] = {
    &orvEthInterface,
    &orvK40Interface,
    &orvUartInterface,
    &orvStreamInterface,
};
const unsigned orvInterfaceCount = sizeof orvInterfaces / sizeof orvInterfaces[0];
