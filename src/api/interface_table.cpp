// The interfaces ORVopen tries, in order. Adding a device kind adds a row.
#include "core/handle.h"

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
