// The UDP frame thread of an Ethernet handle: receives the frame stream's
// datagrams on the record's data socket, reassembles frames, decodes them and
// delivers them through the fan-out.
#pragma once

#include "core/handle.h"

// Thread body; runs until the record's closing flag is set. Holds one use
// count of the record for its whole life.
void udpDataRunFunction(ORV_WrapperInst *handle);
