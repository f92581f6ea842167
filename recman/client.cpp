/*
 * The results come back through the request block, so status and length are read only after the
 * interrupt, and length is updated on failure too.
 */
#include "recman/client.h"

#include "platform/vectors.h"

int16_t rm_call(uint16_t operation, uint8_t *position_block, void *data, uint16_t *length,
                void *key, int16_t key_number) {
  int16_t status = 0;
  pc_record_request request = pc_record_block(operation, position_block, data, length ? *length : 0,
                                              key, key_number, &status);
  pc_int7b(&request);
  if (length) *length = request.data_length;
  return status;
}
