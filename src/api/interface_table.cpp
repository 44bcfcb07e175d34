// The interfaces ORVopen tries, in order. Adding a device kind adds a row.
#include "api/handle.h"

extern const ORV_Interface orvEthInterface; // eth/eth_open.cpp
extern const ORV_Interface orvK40Interface; // k40/k40_interface.cpp
extern const ORV_Interface orvStreamInterface; // stream/playback.cpp

const ORV_Interface *const orvInterfaces[] = {
    &orvEthInterface,
    &orvK40Interface,
    &orvStreamInterface,
};
const unsigned orvInterfaceCount = sizeof orvInterfaces / sizeof orvInterfaces[0];
