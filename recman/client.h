// One request to the record manager through interrupt 7Bh, for programs that
// speak to it directly (rmutil, tests, benchmarks) rather than through the
// data file layer. Builds the parameter block as the utility does.
#pragma once

#include <cstdint>

// Sends the request; *length is the data length in and the returned length
// out (may be null for 0). Returns the status.
int16_t rm_call(uint16_t operation, uint8_t *position_block, void *data, uint16_t *length,
                void *key, int16_t key_number);
