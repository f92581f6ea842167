// Interrupt vectors and the record manager's software interrupt 7Bh.
//
// A 256-entry vector table (MS-DOS function 35h reads an entry). A resident
// program installs itself by setting a vector with a handler; raising the
// interrupt calls that handler. Interrupt 7Bh carries the record manager's
// parameter block, whose fields keep the meanings and order of the 28-byte
// real-mode block, with addresses as pointers. Single-threaded.
#pragma once

#include <cstdint>

constexpr uint8_t PC_RECORD_MANAGER_VECTOR = 0x7B;
constexpr uint16_t PC_RECORD_MANAGER_OFFSET = 0x0033;  // what the presence check looks for
constexpr uint16_t PC_RECORD_MANAGER_INTERFACE = 0x6176;
constexpr int PC_POSITION_BLOCK_BYTES = 128;

struct pc_record_request {
  void *data;               // data buffer; null when the request passes none
  uint16_t data_length;     // in: caller's data length; out: length returned
  uint8_t *position_38;     // position block + 38
  uint8_t *position_block;  // the 128-byte position block, the manager's own
  uint16_t operation;       // operation code
  void *key;                // key buffer; null when the request passes none
  uint8_t key_length;       // always 255
  uint8_t key_number;       // low byte of the caller's key number (255 is -1)
  int16_t *status;          // where the manager writes the status
  uint16_t interface_id;    // PC_RECORD_MANAGER_INTERFACE
};

using pc_record_handler = void (*)(pc_record_request *request);

// A parameter block with the fields of one request: key length 255, the low
// byte of key_number, the interface identifier, and the position block's
// address plus 38 beside its own (both null when there is no block).
pc_record_request pc_record_block(uint16_t operation, uint8_t *position_block, void *data,
                                  uint16_t data_length, void *key, int16_t key_number,
                                  int16_t *status);

// Function 35h: the segment and offset of vector n (0:0 when none is set).
void pc_get_vector(uint8_t n, uint16_t *segment, uint16_t *offset);

// Function 25h for the record manager: installs handler at vector 7Bh.
void pc_set_record_vector(uint16_t segment, uint16_t offset, pc_record_handler handler);

// Raises interrupt 7Bh with DS:DX at the block. With no handler installed the
// status word is set to 20 (record manager inactive) instead of crashing.
void pc_int7b(pc_record_request *request);
