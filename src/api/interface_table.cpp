// The interfaces ORVopen tries, in order. Adding a device kind adds a row.
#include "api/handle.h"

extern const ORV_Interface orvEthInterface; // eth/eth_open.cpp

const ORV_Interface *const orvInterfaces[] = {
    &orvEthInterface,
};
const unsigned orvInterfaceCount = sizeof orvInterfaces / sizeof orvInterfaces[0];
