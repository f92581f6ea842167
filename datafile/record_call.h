// One request to the record manager: the presence check, the parameter block,
// interrupt 7Bh, and the repair of status 22 for records longer than the
// current file's record length. Requests are made for current_file
// (datafile.h): its position block and its record length. Single-threaded.
#pragma once

#include <cstdint>

// Status of the last request; 0 is success.
extern int16_t btr_status;
// Data length the record manager returned for the last request.
extern uint16_t btr_length;
// 1 when the last request's status 22 was repaired: the record read was longer
// than the current file's record length and was cut to it, its last byte
// zeroed. 0 otherwise.
extern int16_t btr_repaired;

// Sends one request and returns its status. The first request of the run
// checks that the record manager is resident (vector 7Bh at offset 0033h) and
// otherwise ends the program with "Run BTRIEVE /P:2048 first, before running
// this program!". Only the low byte of key_number is sent (-1 goes out as
// 255). Status 22 is repaired, and reported as 0, only for a request that
// reads a record into a data buffer of at least the current file's record
// length; any other 22 (a short buffer, a length refused by Insert or Update,
// a short Stat buffer) stays 22, and nothing is written past the buffer.
// Status 88 never reaches the caller: the record manager ran out of memory,
// and the program ends with the memory guard's out-of-memory report, as for
// any other exhausted memory (no operation accepts it, not even a try).
int16_t btr_call(uint16_t operation, void *data, void *key, int16_t key_number, uint16_t length);

// The call the data file layer makes for each request: btr_call, unless a
// test puts a fake record manager in its place (and sets btr_status and
// btr_length as btr_call does). Tests put btr_call back when they end.
using btr_call_fn = int16_t (*)(uint16_t operation, void *data, void *key, int16_t key_number,
                                uint16_t length);
extern btr_call_fn btr_request;
