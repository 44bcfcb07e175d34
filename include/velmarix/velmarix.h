/* Velmarix: time-of-flight camera library. Umbrella header. */
#ifndef VELMARIX_H
#define VELMARIX_H

#include "status.h"
#include "config.h"
#include "frame.h"
#include "device.h"
#include "checksum.h"
#include "modulation.h"
#include "decode.h"
#include "serialize.h"
#include "recording.h"
#include "eth.h"
#include "uart.h"
#include "usb.h"
#include "k40.h"
#include "flash.h"
#include "discovery.h"
#include "lens.h"
#include "pointcloud.h"
#include "registration.h"

#endif
