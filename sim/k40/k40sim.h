/* Control of the simulated USB bus of libvelmarix_sim_usb.so, a stand-in for
 * libusb-0.1: a program linked against it ahead of the system libusb (or run
 * with it in LD_PRELOAD) sees the cameras added here on bus "001".
 *
 * Cameras are K40s (vendor 0x7E31, product 0x0B51) answering the K40 command
 * protocol: registers, raw frames rendered from a synthetic scene, flash
 * programming. Transfers never wait: an endpoint with nothing to send answers
 * at once as a time-out (-ETIMEDOUT); the time-out the caller asked for is
 * recorded. All functions are thread-safe; ids are positive, and every
 * function returns -1 for an unknown id unless it says otherwise. */
#ifndef VELMARIX_SIM_K40SIM_H
#define VELMARIX_SIM_K40SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds a camera; returns its id. productCode: bits 31..20 of register 1 (1..5
 * for the known models), serial: bits 19..0, firmwareDateCode: register 2 and
 * frame header word 2 (BCD day, month, four-digit year, e.g. 0x15072014). */
int k40sim_add_camera(uint32_t productCode, uint32_t serial, uint32_t firmwareDateCode);
/* Unplugs the camera: its transfers fail with -ENODEV, the next enumeration
 * no longer lists it. */
int k40sim_remove_camera(int id);
/* Unplugs every device and forgets the fault knobs (for test fixtures). */
void k40sim_remove_all(void);

/* Registers, bypassing the read-only rules. */
int k40sim_set_register(int id, unsigned address, uint32_t value);
int k40sim_get_register(int id, unsigned address, uint32_t *value);
/* Sub-image types of the next frames (1 distance, 2 amplitude, 3 intensity,
 * 4 flags, 5 raw phase), 1 to 4 of them; also sets register 3. count 0
 * returns to following the image configuration in register 15. */
int k40sim_set_subimages(int id, const uint32_t *types, int count);
/* Freezes the scene at time t seconds; a negative t lets it move with the
 * frame counter (45 frames per second). */
int k40sim_set_scene_time(int id, double seconds);
/* True distance along the ray of output pixel (row, col) in metres for the
 * frame with this frame counter (0 where the ray meets nothing). */
double k40sim_true_distance(int id, uint32_t frameCounter, int row, int col);

/* Fault knobs. */
/* Only the first `bytes` of each frame are sent; negative: whole frames. */
int k40sim_set_frame_limit(int id, long bytes);
/* Register commands for `address` (negative: every address) are answered
 * with device status `status` (0 clears) and do not take effect. */
int k40sim_set_register_status(int id, int address, int status);
/* Bytes of a register value answer (0..4; default 4). */
int k40sim_set_value_length(int id, int bytes);
/* An endpoint with nothing to deliver answers with 0 bytes at once instead
 * of a time-out, for ever. */
int k40sim_set_zero_reads(int id, int on);
/* Paces the frames like the camera's sensor: a frame is delivered no
 * earlier than 1/fps after the previous one (the frame read waits for it, at
 * most its time-out); a camera read late starts its rhythm again. 0 (the
 * default): every frame at once. Returns -1 for fps outside 0..1000. This is
 * the one knob that makes a transfer wait. */
int k40sim_set_frame_pacing(int id, double fps);
/* Status of frame read commands (default 0). */
int k40sim_set_frame_status(int id, int status);
/* Flash sub-command `subCommand` is answered with `status` (0 clears). */
int k40sim_set_flash_status(int id, int subCommand, int status);
/* The camera disappears after `transfers` more bulk transfers (the next one
 * fails); negative: never. */
int k40sim_vanish_after(int id, long transfers);
/* Another program holds the camera: configuring and claiming it fail. */
int k40sim_set_claimed_elsewhere(int id, int claimed);
/* usb_reset on the camera fails. */
int k40sim_set_reset_fails(int id, int fails);
/* Only this unlock word opens flash programming (0: any non-zero word). */
int k40sim_require_unlock_word(int id, uint32_t word);

/* Observation. */
long k40sim_out_transfers(int id);       /* OUT transfers received */
long k40sim_usb_resets(int id);          /* successful usb_reset calls */
long k40sim_device_resets(int id);       /* 0xF0000000 written to register 54 */
int k40sim_open_handles(int id);         /* usb_open handles not yet closed */
int k40sim_is_claimed(int id);           /* interface claimed by a handle */
int k40sim_last_timeout(int id, int endpoint); /* ms asked for by the last transfer on it */
int k40sim_flash_unlocked(int id);
uint32_t k40sim_last_unlock_word(int id);

/* Flash commands received, in order. */
typedef struct k40sim_flash_event {
    uint8_t subCommand;     /* 0x01 serial, 0x13 data transfer, 0x14 program, 0x15 lock/unlock */
    uint32_t argument;      /* big-endian argument of the block */
    uint32_t lengthField;   /* total length field of the block */
    uint8_t status;         /* device status answered */
    uint32_t payloadLength; /* 0x13: bytes of the payload received */
} k40sim_flash_event;
int k40sim_flash_count(int id);
int k40sim_flash_event_at(int id, int index, k40sim_flash_event *out);
/* Copies the payload of event `index` (at most capacity bytes); returns its
 * full length, or -1. */
long k40sim_flash_payload(int id, int index, uint8_t *buffer, size_t capacity);
/* Contents programmed into a flash target (0xA0, 16, 4, 2) or -1 if none. */
long k40sim_flash_programmed(int id, uint8_t target, uint8_t *buffer, size_t capacity);

#ifdef __cplusplus
}
#endif

/* The USB bulk cameras of the same bus. */
#include "bulksim.h"

#endif
