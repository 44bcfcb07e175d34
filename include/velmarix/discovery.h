/* Velmarix: finding devices without opening them.
 *
 * A search broadcasts one request and reports every answer that arrives until
 * it is stopped:
 *
 *     ORV_DiscoveryConfig c;
 *     ORVinitDiscoveryConfig(&c);           all devices, 255.255.255.255:11003
 *     ORV_DiscoveryHandle *d = NULL;
 *     ORVstartDiscovery(&c, onDevice, onEvent, &d);
 *     ... answers arrive on the discovery thread ...
 *     ORVstopDiscovery(&d);
 *
 * The request is sent once per search; a device that misses it is not found.
 * Every answer is reported, repeated answers of the same device included. */
#ifndef VELMARIX_DISCOVERY_H
#define VELMARIX_DISCOVERY_H

#include "device.h"

ORV_EXTERN_C_BEGIN

/* What to search for and where (client-owned; the library copies what it
 * needs while starting). All zero (ORVinitDiscoveryConfig) searches every
 * device type with a broadcast to 255.255.255.255, port 11003, and receives
 * the answers on a port the system chooses. */
typedef struct ORV_DiscoveryConfig {
    int32_t deviceType;         /* ORV_DeviceType to search for; ORV_DeviceTypeAny (0) for all */
    uint8_t *broadcastIpAddr;   /* IPv4 address the request goes to (4 bytes); null = 255.255.255.255.
                                   A subnet broadcast such as 127.255.255.255 limits the search to
                                   that network (loopback for simulated cameras). */
    uint8_t broadcastIpAddrLen; /* bytes at broadcastIpAddr (at least 4); set to 4 when the address is null */
    uint16_t broadcastPort;     /* destination port of the request; 0 = 11003 */
    uint8_t *callbackIpAddr;    /* local IPv4 address devices answer to (4 bytes); null = 0.0.0.0,
                                   devices then answer to the sender of the request */
    uint8_t callbackIpAddrLen;  /* bytes at callbackIpAddr (at least 4 when given) */
    uint16_t callbackPort;      /* local port for the answers; 0 = the system chooses */
} ORV_DiscoveryConfig;

/* A running discovery (one slot per interface kind); opaque. */
typedef struct ORV_DiscoveryHandle ORV_DiscoveryHandle;
/* One running Ethernet search; opaque. */
typedef struct ORV_DiscoveryInst ORV_DiscoveryInst;

/* Called once per answer. `discoveryInst` identifies the search that found the
 * device (opaque). The record and everything it points to belong to the
 * library and are released when the callback returns: copy what you keep and
 * do not pass it to ORVfreeDeviceInfo. In the record, productOrderNumber is
 * the product's order number when the library knows the device type, else
 * null; address fields hold their bytes in network order.
 * Thread: the discovery thread. */
typedef void (*ORV_DeviceFoundCallback)(void *discoveryInst, ORV_DeviceInfo *deviceInfo);

/* Clears the whole record (all fields zero or null).
 * Ownership: the record stays the client's. Thread: any.
 * Returns: Ok; InvalidParameter for null. */
ORV_EXPORT ORV_Status ORVinitDiscoveryConfig(ORV_DiscoveryConfig *config);

/* Starts the searches the device type calls for: Ethernet for
 * ORV_DeviceTypeAny, ORV_DeviceTypeGenericEth and the Ethernet products. Any
 * other device type starts no search: infoEvent (when given) receives
 * NotSupported with "The interface type for the given device type is not
 * determinable". deviceFound and infoEvent may be null. Events of the search
 * (failures at level 1, the search parameters at level 9) go to infoEvent.
 * Ownership: *handle receives a new handle, released with ORVstopDiscovery;
 * on failure *handle is null and nothing keeps running. The config is only
 * read while starting (broadcastIpAddrLen is set to 4 when the address is
 * null). Thread: any; deviceFound and the search's events run on the discovery
 * thread, the start and stop events ("Discovery: started", refusals) on the
 * caller's thread, possibly at the same time.
 * Returns: Ok; InvalidParameter (null config or handle, an address shorter
 * than 4 bytes); NotSupported; OutOfMemory; RuntimeError (no thread). */
ORV_EXPORT ORV_Status ORVstartDiscovery(ORV_DiscoveryConfig *config, ORV_DeviceFoundCallback deviceFound,
                                        ORV_InfoEventCallback infoEvent, ORV_DiscoveryHandle **handle);

/* Stops the searches, waits for their threads and releases the handle; sets
 * *handle to null on success. A search that ended on an error still needs
 * this call. Answers stop before it returns.
 * Ownership: releases *handle. Thread: any thread except the discovery
 * thread itself (from inside a callback it fails with RuntimeError and the
 * handle stays valid; the search still ends after the callback).
 * Returns: Ok; InvalidParameter for a null handle; RuntimeError when a thread
 * cannot be joined (the handle stays). */
ORV_EXPORT ORV_Status ORVstopDiscovery(ORV_DiscoveryHandle **handle);

/* The Ethernet search alone; ORVstartDiscovery and ORVstopDiscovery call
 * these. *instance is the search instance also passed to deviceFound.
 * Ownership: released with ORVETHstopDiscovery. Thread: as above.
 * Returns: as ORVstartDiscovery / ORVstopDiscovery (no NotSupported). */
ORV_EXPORT ORV_Status ORVETHstartDiscovery(ORV_DiscoveryConfig *config, ORV_DeviceFoundCallback deviceFound,
                                           ORV_InfoEventCallback infoEvent, ORV_DiscoveryInst **instance);
ORV_EXPORT ORV_Status ORVETHstopDiscovery(ORV_DiscoveryInst **instance);

ORV_EXTERN_C_END

#endif
