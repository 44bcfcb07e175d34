// The interfaces ORVopen tries, in order. Adding a device kind adds a row.
#include "api/handle.h"

const ORV_Interface *const orvInterfaces[] = {
    nullptr,
};
const unsigned orvInterfaceCount = 0;
