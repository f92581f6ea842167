#include "recman/client.h"

#include "platform/vectors.h"

int16_t rm_call(uint16_t operation, uint8_t *position_block, void *data, uint16_t *length,
                void *key, int16_t key_number) {
  int16_t status = 0;
  pc_record_request request{};
  request.data = data;
  request.data_length = length ? *length : 0;
  request.position_38 = position_block ? position_block + 38 : nullptr;
  request.position_block = position_block;
  request.operation = operation;
  request.key = key;
  request.key_length = 255;
  request.key_number = static_cast<uint8_t>(key_number);
  request.status = &status;
  request.interface_id = PC_RECORD_MANAGER_INTERFACE;
  pc_int7b(&request);
  if (length) *length = request.data_length;
  return status;
}
