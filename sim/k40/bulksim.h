/* Control of the USB bulk cameras on the simulated USB bus of
 * libvelmarix_sim_usb.so (see k40sim.h for the bus itself).
 *
 * A bulk camera (vendor 0x7E31, product 0x0B52; one configuration, interface 0
 * with bulk endpoints 0x06 OUT, 0x88 and 0x82 IN) speaks the Ethernet control
 * protocol over its bulk endpoints: requests (64-byte header, then the payload
 * its length announces, in as many OUT transfers as the host likes) on 0x06,
 * answers as one byte stream on 0x88 (a read takes at most what it asks for).
 * On 0x82 each read returns one whole frame block (64-byte header, then the
 * channels of the image mode in register 4) at the rate of register 10 (0
 * pauses), rendered from the Ethernet simulator's scene. Unlike the K40, reads
 * wait up to their time-out for something to deliver, as a device would.
 * The bus-level k40sim functions (k40sim_remove_camera, k40sim_vanish_after,
 * k40sim_usb_resets, k40sim_open_handles, k40sim_is_claimed,
 * k40sim_set_reset_fails, k40sim_set_claimed_elsewhere, k40sim_last_timeout,
 * k40sim_remove_all) work for bulk cameras too. Every function returns -1 for
 * an unknown id. */
#ifndef VELMARIX_SIM_BULKSIM_H
#define VELMARIX_SIM_BULKSIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds a bulk camera with this device type (register 6) and serial number
 * (registers 12 and 13); returns its id. Frame rate 25, image mode 0
 * (distance and amplitude, 176x132), product order number registers 0. */
int bulksim_add_camera(uint16_t deviceType, uint32_t serialNumber);

/* Registers, bypassing the read-only and write-only rules. */
int bulksim_set_register(int id, unsigned address, uint16_t value);
int bulksim_get_register(int id, unsigned address, uint16_t *value);
/* Guard value required in register 34 before a store or restore command
 * (22166 stores, 5026 restores; register 52 reads 0 for 300 ms, then 1, or 2
 * without the guard); negative: any value arms. */
int bulksim_require_guard(int id, int32_t guard);

/* Fault knobs. */
/* The next `count` answers carry a wrong header CRC. */
int bulksim_corrupt_answers(int id, int count);

/* Observation. */
/* Requests received with this command (3 read, 4 write, 7 reset, 254
 * keep-alive, ...); command -1 counts all. */
long bulksim_requests(int id, int command);
/* OUT transfers on 0x06 so far, and the byte count of transfer `index`. */
long bulksim_out_transfers(int id);
long bulksim_out_transfer_size(int id, long index);
/* Frame blocks delivered on 0x82. */
long bulksim_frames_sent(int id);
/* The flash record of an update command (24: geometric lens model, 42: colour
 * intrinsics; the colour image is rendered through that lens model). Returns
 * its length (0: none), copying it to out when outLen is large enough. */
long bulksim_flash_record(int id, uint8_t updateCommand, uint8_t *out, unsigned long outLen);

#ifdef __cplusplus
}
#endif

#endif
