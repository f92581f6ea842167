/*
 * Carries one request to the resident record manager and turns its reply into a status. btr_call
 * checks for the manager until it is found once, builds the parameter block around the current
 * file's position block, raises the interrupt and then adjusts two statuses. The results stay in
 * globals that the next request overwrites.
 */
#include "datafile/record_call.h"

#include "datafile/datafile.h"
#include "fatal/fatal.h"
#include "fatal/memory.h"
#include "platform/vectors.h"
#include "recman/operations.h"
#include "recman/status.h"

int16_t btr_status = RM_OK;
uint16_t btr_length = 0;
int16_t btr_repaired = 0;
btr_call_fn btr_request = btr_call;

namespace {

bool resident = false;

// Operations that read a record into the data buffer: the gets, Get Direct
// and the steps.
bool reads_record(uint16_t operation) {
  return (operation >= RM_OP_GET_EQUAL && operation <= RM_OP_GET_LAST) ||
         operation == RM_OP_GET_DIRECT || operation == RM_OP_STEP_NEXT ||
         (operation >= RM_OP_STEP_FIRST && operation <= RM_OP_STEP_PREVIOUS);
}

}  // namespace

int16_t btr_call(uint16_t operation, void *data, void *key, int16_t key_number, uint16_t length) {
  if (!resident) {
    uint16_t segment = 0, offset = 0;
    pc_get_vector(PC_RECORD_MANAGER_VECTOR, &segment, &offset);
    if (offset != PC_RECORD_MANAGER_OFFSET)
      fatal_error("Run BTRIEVE /P:2048 first, before running this program!");
    resident = true;
  }
  // Cleared before the interrupt, because the block carries this variable's address and the
  // outcome is read from it afterwards.
  btr_status = RM_OK;
  btr_repaired = 0;
  pc_record_request block =
      pc_record_block(operation, current_file ? current_file->pos_block : nullptr, data, length,
                      key, key_number, &btr_status);
  pc_int7b(&block);
  if (btr_status == RM_OUT_OF_MEMORY) out_of_memory();

  if (btr_status == RM_BUFFER_TOO_SHORT && data && current_file && reads_record(operation) &&
      current_file->record_length > 0 && length >= current_file->record_length) {
    // With a record length of 100, byte 99 becomes 0 and bytes 0 to 98 keep what was read.
    static_cast<uint8_t *>(data)[current_file->record_length - 1] = 0;
    btr_status = RM_OK;
    btr_repaired = 1;
  }
  btr_length = block.data_length;
  return btr_status;
}
