#include "platform/vectors.h"

namespace {

struct vector_entry {
  uint16_t segment = 0;
  uint16_t offset = 0;
};

vector_entry vectors[256];
pc_record_handler record_handler = nullptr;

}  // namespace

void pc_get_vector(uint8_t n, uint16_t *segment, uint16_t *offset) {
  *segment = vectors[n].segment;
  *offset = vectors[n].offset;
}

void pc_set_record_vector(uint16_t segment, uint16_t offset, pc_record_handler handler) {
  vectors[PC_RECORD_MANAGER_VECTOR] = {segment, offset};
  record_handler = handler;
}

void pc_int7b(pc_record_request *request) {
  if (!record_handler) {
    if (request->status) *request->status = 20;
    return;
  }
  record_handler(request);
}
