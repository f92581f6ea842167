/*
 * Keeps a table of 256 vectors, which start at 0:0, and one separate handler pointer. The table's
 * addresses are only reported back: pc_int7b calls through the pointer, so a vector's segment and
 * offset never decide what runs.
 */
#include "platform/vectors.h"

namespace {

struct vector_entry {
  uint16_t segment = 0;
  uint16_t offset = 0;
};

vector_entry vectors[256];
pc_record_handler record_handler = nullptr;

}  // namespace

pc_record_request pc_record_block(uint16_t operation, uint8_t *position_block, void *data,
                                  uint16_t data_length, void *key, int16_t key_number,
                                  int16_t *status) {
  pc_record_request request{};
  request.data = data;
  request.data_length = data_length;
  request.position_38 = position_block ? position_block + 38 : nullptr;
  request.position_block = position_block;
  request.operation = operation;
  request.key = key;
  request.key_length = 255;
  // The cast drops the high byte, so key number 256 would arrive as 0.
  request.key_number = static_cast<uint8_t>(key_number);
  request.status = status;
  request.interface_id = PC_RECORD_MANAGER_INTERFACE;
  return request;
}

void pc_get_vector(uint8_t n, uint16_t *segment, uint16_t *offset) {
  *segment = vectors[n].segment;
  *offset = vectors[n].offset;
}

void pc_set_record_vector(uint16_t segment, uint16_t offset, pc_record_handler handler) {
  vectors[PC_RECORD_MANAGER_VECTOR] = {segment, offset};
  record_handler = handler;
}

void pc_int7b(pc_record_request *request) {
  // The request must not be null; a null status pointer only means the caller gets no 20.
  if (!record_handler) {
    if (request->status) *request->status = 20;
    return;
  }
  record_handler(request);
}
