/* Velmarix: statuses, units and information events. */
#ifndef VELMARIX_STATUS_H
#define VELMARIX_STATUS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(VELMARIX_BUILDING_LIBRARY)
#define ORV_EXPORT __attribute__((visibility("default")))
#else
#define ORV_EXPORT
#endif

#ifdef __cplusplus
#define ORV_EXTERN_C_BEGIN extern "C" {
#define ORV_EXTERN_C_END }
#else
#define ORV_EXTERN_C_BEGIN
#define ORV_EXTERN_C_END
#endif

ORV_EXTERN_C_BEGIN

/* Result of every operation. Negative values are failures; 0, 1 and 2 are also
 * the statuses carried by information events. */
typedef int32_t ORV_Status;
enum {
    ORV_StatusOk = 0,                  /* success */
    ORV_StatusInformation = 1,         /* event: information */
    ORV_StatusWarning = 2,             /* event: warning */
    ORV_StatusInvalidParameter = -32768, /* null or out-of-range argument */
    ORV_StatusIllegalOperation = -32767, /* not allowed now (closing, queueing off ...) */
    ORV_StatusTimeOut = -32766,          /* nothing arrived in time */
    ORV_StatusDeviceUnreachable = -32765,/* no interface found the device */
    ORV_StatusNotConnected = -32764,     /* the control connection is down */
    ORV_StatusInvalidVersion = -32763,   /* wrong protocol, block or file version */
    ORV_StatusRuntimeError = -32762,     /* internal or device-side failure */
    ORV_StatusOutOfMemory = -32761,      /* allocation failed, buffer too small, queue full, short read */
    ORV_StatusNotSupported = -32760,     /* not available for this device or format */
    ORV_StatusCrcError = -32759,         /* checksum mismatch */
    ORV_StatusUnknown = -32758           /* anything else */
};

/* Unit of a channel's values. */
typedef int32_t ORV_Unit;
enum {
    ORV_UnitUnitLess = 0,
    ORV_UnitMeter = 1,
    ORV_UnitMillimeter = 3
};

/* Handle of an opened device; opaque to clients. */
typedef struct ORV_WrapperInst ORV_WrapperInst;

/* Information-event callbacks. `handle` is the handle (or discovery) the event
 * concerns, null for the open log. The text is valid only during the call.
 * Thread: called from the client's thread and from the library's threads,
 * possibly concurrently. */
typedef void (*ORV_InfoEventCallback)(ORV_Status status, const char *text);
typedef void (*ORV_InfoEventExCallback)(void *handle, ORV_Status status, const char *text);

/* Writes the status's name ("ORV_StatusOk" ...; other values as "%d").
 * Returns: Ok; InvalidParameter for a null buffer; OutOfMemory (nothing written)
 * when the buffer cannot hold the text and its terminating zero. */
ORV_EXPORT ORV_Status ORVstatusToString(ORV_Status status, char *statusString, uint16_t statusStringLen);
/* Same as ORVstatusToString: event ids are statuses. */
ORV_EXPORT ORV_Status ORVeventIdToString(ORV_Status eventId, char *eventIdString, uint16_t eventIdStringLen);
/* Writes the unit's text ("", "m", "mm"; other values as "%d"). Same buffer rules. */
ORV_EXPORT ORV_Status ORVunitToString(ORV_Unit unit, char *unitString, uint16_t unitStringLen);

ORV_EXTERN_C_END

#endif
