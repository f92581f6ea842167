// Data files: open record-manager files, the current file and a ten-entry
// selection stack, and the record operations with their accepted statuses.
//
// Every operation makes one request through btr_request (btr_call, or a
// test's fake record manager) for current_file, accepts a fixed set of
// statuses, and ends the program through df_fail ("BTRIEVE
// <report> ERROR <status> ON FILE "<name>"") for any other: it succeeds,
// returns its documented not-found result (0), or does not return. A null
// buffer means the file's record_buffer; a negative key number means
// last_key, any other is stored into last_key; a key value, when given, has
// its first key_lengths[k] bytes copied into key_buffer first.
// Blocks and buffers come from mem_alloc. Single-threaded.
#pragma once

#include <cstdint>

constexpr int DF_MAX_KEYS = 24;
constexpr int DF_SELECTIONS = 10;
constexpr uint16_t DF_STAT_BYTES = 665;
constexpr int DF_KEY_AREA_BYTES = 64;

struct datafile {
  uint8_t pos_block[128];             // the record manager's position block
  char *file_name;                    // heap copy of the name; null once closed
  uint16_t record_length;             // size of record_buffer, data length of requests
  uint8_t *key_buffer;                // longest key length + 1 bytes
  uint8_t *record_buffer;             // record_length bytes
  int16_t last_key;                   // key number of the last keyed request
  uint16_t key_lengths[DF_MAX_KEYS];  // total length of each key
};

extern datafile *current_file;
extern datafile *selection_stack[DF_SELECTIONS];  // entry 0 the latest selection
extern int16_t open_mode;                         // key number of every open request

// Opens a file and makes it current and selected. A file with more than 24
// keys is refused with a fatal report naming the file and its number of keys.
datafile *df_open(const char *name, uint16_t record_length);
// Closes and frees the file; null, or a block already closed, does nothing.
// Afterwards no file is current, and selection entries that named the block
// are cleared, so nothing points at the freed block.
void df_close(datafile *file);
void df_select(datafile *file);
void df_restore();
void df_set_open_mode(int16_t mode);
constexpr int16_t DF_OPEN_READ_ONLY = -2;  // the record manager's read-only open mode
// Creates the file `name` from the layout block of Create (see docs/record-files.md).
void df_create(const char *name, void *layout, uint16_t layout_length, int16_t mode);

int16_t df_query(const void *key, int16_t key_number, uint16_t code);  // 0: 1; 4, 9: 0
int16_t df_query_np(uint16_t code);                                    // 0: 1; 4, 9: 0
void df_get(void *buffer, const void *key, int16_t key_number, uint16_t code);
int16_t df_obtain(void *buffer, const void *key, int16_t key_number, uint16_t code);
// 1 when the record obtained has the key that key_buffer held before (exact:
// byte for byte, else ASCII letters folded); 0 when none or another key.
int16_t df_obtain_same(void *buffer, int16_t exact, uint16_t code);
int16_t df_obtain_exact(void *buffer, uint16_t code);
int32_t df_absolute();
void df_get_absolute(void *buffer, int32_t position, int16_t key_number);
int16_t df_try_get_absolute(void *buffer, int32_t position, int16_t key_number);  // any: 0
void df_step_absolute(void *buffer);
int16_t df_step(void *buffer, uint16_t code);  // 0: 1; 9: 0
void df_update(void *buffer);
void df_update_length(void *buffer, uint16_t length);
int16_t df_try_update(void *buffer);  // 0: 1; 5: 0
void df_insert(void *buffer);
void df_insert_length(void *buffer, uint16_t length);
int16_t df_try_insert(void *buffer);  // 0: 1; 5: 0
void df_delete();
// Stat into record_buffer with a 64-byte key area of its own; the length sent
// is at most record_length, so the reply never overruns the buffer.
void df_stat(uint16_t length);
int32_t df_record_count();
uint16_t df_stat_record_length();
uint16_t df_last_length();
// Fills key_lengths of current_file; returns the longest key length + 1.
uint16_t df_key_lengths();
[[noreturn]] void df_fail(const char *report);
