/*
 * Runs record-manager requests against one implicit current file, so a file must be current before
 * a record operation is called. df_open allocates a block, opens the file, learns its key lengths
 * and pushes it on the selection stack; df_select and df_restore then move current_file along that
 * stack. Keyed operations settle their key through use_key, send the request, and pass its status
 * to must or found, which hand unexpected values to df_fail. last_key outlives a request:
 * df_query_np, the updates and df_delete send it again.
 */
#include "datafile/datafile.h"

#include <cstdio>
#include <cstring>

#include "datafile/record_call.h"
#include "fatal/fatal.h"
#include "fatal/memory.h"
#include "recman/operations.h"
#include "recman/status.h"

datafile *current_file = nullptr;
datafile *selection_stack[DF_SELECTIONS] = {};
int16_t open_mode = 0;

namespace {

// Stat requests get these as their key argument instead of the file's key_buffer, so the key value
// held there for the next request survives.
uint8_t key_lengths_area[DF_KEY_AREA_BYTES];
uint8_t record_count_area[DF_KEY_AREA_BYTES];
uint8_t record_length_area[DF_KEY_AREA_BYTES];
uint8_t stat_area[DF_KEY_AREA_BYTES];
// Reused by each df_create. Its file_name stays null after a successful create, so df_close
// returns early on it and does not free key and record pointers that belong to the caller.
datafile *create_block = nullptr;
uint8_t *record_count_buffer = nullptr;
uint8_t *record_length_buffer = nullptr;

uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t *p) {
  // The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted
  // by 24 does not fit a signed int. Bytes 01 02 00 00 give 0x201.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint8_t *buffer_or_own(void *buffer) {
  return buffer ? static_cast<uint8_t *>(buffer) : current_file->record_buffer;
}

// The key number rule, then the key value rule.
int16_t use_key(const void *key, int16_t key_number) {
  // Settled before the copy, since the key's length depends on the number: with -1 and last_key 2,
  // key_lengths[2] bytes are copied. Callers must send the returned number, not their own
  // argument.
  if (key_number < 0)
    key_number = current_file->last_key;
  else
    current_file->last_key = key_number;
  // A number outside the table skips the copy but is still returned and sent, leaving the record
  // manager to judge it.
  if (key && key_number >= 0 && key_number < DF_MAX_KEYS)
    std::memcpy(current_file->key_buffer, key, current_file->key_lengths[key_number]);
  return key_number;
}

bool found(int16_t status, const char *report) {
  if (status == RM_OK) return true;
  if (status == RM_KEY_NOT_FOUND || status == RM_END_OF_FILE) return false;
  df_fail(report);
}

void must(int16_t status, const char *report) {
  if (status != RM_OK) df_fail(report);
}

// Zero-terminated texts within n bytes, ASCII letters folded unless exact.
bool same_key(const uint8_t *a, const uint8_t *b, size_t n, bool exact) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = a[i], y = b[i];
    if (!exact) {
      if (x >= 'a' && x <= 'z') x = static_cast<uint8_t>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<uint8_t>(y - 32);
    }
    if (x != y) return false;
    // Bytes behind a shared terminator do not count: "AB", 0, "x" equals "AB", 0, "y".
    if (x == 0) return true;
  }
  // Reached when the texts fill all n bytes without a terminator, and at once for n = 0, which
  // counts as equal.
  return true;
}

// The buffer is allocated on the first call and kept for later ones, so a returned pointer is good
// until the next call with the same buffer. record_buffer is left alone.
uint8_t *stat_into(uint8_t **buffer, uint8_t *area) {
  if (!*buffer) *buffer = static_cast<uint8_t *>(mem_alloc(DF_STAT_BYTES));
  must(btr_request(RM_OP_STAT, *buffer, area, 0, DF_STAT_BYTES), "STAT");
  return *buffer;
}

}  // namespace

void df_fail(const char *report) {
  char text[40];
  // The number comes from the global btr_status, not from the caller, so no other request may come
  // between the failure and this call.
  std::snprintf(text, sizeof text, "%s ERROR %d", report, btr_status);
  const char *name = current_file && current_file->file_name ? current_file->file_name : "";
  fatal_error("BTRIEVE %s ON FILE \"%s\"", text, name);
}

uint16_t df_key_lengths() {
  uint8_t *scratch = static_cast<uint8_t *>(mem_alloc(DF_STAT_BYTES));
  if (btr_request(RM_OP_STAT, scratch, key_lengths_area, 0, DF_STAT_BYTES) != RM_OK) {
    // Freed first because df_fail does not come back here; the same holds for the key count check
    // below.
    mem_free(scratch);
    df_fail("STAT");
  }
  const int keys = get16(scratch + 4);
  if (keys > DF_MAX_KEYS) {
    mem_free(scratch);
    fatal_error("FILE \"%s\" HAS %d KEYS, MORE THAN %d", current_file->file_name, keys,
                DF_MAX_KEYS);
  }
  // (665 - 16) / 16 gives 40 whole entries behind the 16-byte header; the last one ends at byte
  // 656, inside the reply.
  constexpr int SEGMENTS = (DF_STAT_BYTES - 16) / 16;
  int16_t largest = 0;
  int s = 0;
  for (int k = 0; k < keys && s < SEGMENTS; ++k) {
    const uint8_t *segment = scratch + 16 + 16 * s;
    uint16_t sum = get16(segment + 2);
    // Bit 0x10 says that the key goes on in the next entry. Entries of length 4 (bit set) and 10
    // (bit clear) make one key of 14, and s then moves on to the entry after them.
    while ((get16(segment + 4) & 0x10) && s + 1 < SEGMENTS) {
      ++s;
      segment = scratch + 16 + 16 * s;
      sum = static_cast<uint16_t>(sum + get16(segment + 2));
    }
    current_file->key_lengths[k] = sum;
    if (static_cast<int16_t>(sum) > largest) largest = static_cast<int16_t>(sum);
    ++s;
  }
  mem_free(scratch);
  return static_cast<uint16_t>(largest + 1);
}

datafile *df_open(const char *name, uint16_t record_length) {
  datafile *file = static_cast<datafile *>(mem_zalloc(sizeof(datafile)));
  // Must precede the request: btr_call takes the position block from current_file, and df_fail
  // takes the file name from it.
  current_file = file;
  file->file_name = mem_strdup(name);
  file->record_length = record_length;
  file->record_buffer = static_cast<uint8_t *>(mem_alloc(record_length));
  must(btr_request(RM_OP_OPEN, nullptr, const_cast<char *>(name), open_mode, record_length),
       "OPEN");
  // Possible only after the open, because the key lengths come from a Stat request on the opened
  // file.
  file->key_buffer = static_cast<uint8_t *>(mem_zalloc(df_key_lengths()));
  df_select(file);
  return file;
}

void df_close(datafile *file) {
  current_file = file;
  if (!file || !file->file_name) return;
  char *name = file->file_name;
  file->file_name = nullptr;
  // file_name is already null, so df_fail would report an empty name; the saved pointer supplies
  // it.
  if (btr_request(RM_OP_CLOSE, nullptr, nullptr, 0, 0) != RM_OK)
    fatal_error("BTRIEVE CLOSE ERROR %d ON FILE \"%s\"", btr_status, name);
  mem_free(file->key_buffer);
  mem_free(file->record_buffer);
  mem_free(name);
  mem_free(file);
  current_file = nullptr;
  // Entries are blanked in place, not closed up. After the latest selection is closed, df_restore
  // drops the blank and brings back the file selected before it.
  for (datafile *&entry : selection_stack)
    if (entry == file) entry = nullptr;
}

void df_select(datafile *file) {
  // Copies from the end so that no entry is overwritten before it has moved; an eleventh selection
  // pushes out the oldest.
  for (int i = DF_SELECTIONS - 1; i > 0; --i) selection_stack[i] = selection_stack[i - 1];
  selection_stack[0] = file;
  current_file = file;
}

void df_restore() {
  // Entry 9 keeps its value. With fewer than ten selections made it is null, so surplus restores
  // end with no current file.
  for (int i = 0; i < DF_SELECTIONS - 1; ++i) selection_stack[i] = selection_stack[i + 1];
  current_file = selection_stack[0];
}

void df_set_open_mode(int16_t mode) {
  open_mode = mode;
}

void df_create(const char *name, void *layout, uint16_t layout_length, int16_t mode) {
  if (!create_block) create_block = static_cast<datafile *>(mem_alloc(sizeof(datafile)));
  std::memset(create_block, 0, sizeof(datafile));
  create_block->key_buffer = reinterpret_cast<uint8_t *>(const_cast<char *>(name));
  create_block->record_buffer = static_cast<uint8_t *>(layout);
  create_block->record_length = layout_length;
  // The block stays selected after the call; the caller needs df_restore to return to the earlier
  // file.
  df_select(create_block);
  if (btr_request(RM_OP_CREATE, layout, const_cast<char *>(name), mode, layout_length) != RM_OK) {
    // Set just for the report, so that df_fail can name the file.
    create_block->file_name = const_cast<char *>(name);
    df_fail("CREATE");
  }
}

int16_t df_query(const void *key, int16_t key_number, uint16_t code) {
  const int16_t k = use_key(key, key_number);
  return found(btr_request(code, nullptr, current_file->key_buffer, k, current_file->record_length),
               "QUERY");
}

int16_t df_query_np(uint16_t code) {
  datafile *f = current_file;
  // Taking off the key-only offset turns the code into the plain operation, which reads the whole
  // record into record_buffer. A code below the offset would wrap around in 16 bits.
  return found(btr_request(static_cast<uint16_t>(code - RM_OP_KEY_ONLY), f->record_buffer,
                           f->key_buffer, f->last_key, f->record_length),
               "QUERY-NP");
}

void df_get(void *buffer, const void *key, int16_t key_number, uint16_t code) {
  const int16_t k = use_key(key, key_number);
  must(btr_request(code, buffer_or_own(buffer), current_file->key_buffer, k,
                   current_file->record_length),
       "GET");
}

// Sends the same request as df_get, but a missing record gives 0 instead of ending the program.
int16_t df_obtain(void *buffer, const void *key, int16_t key_number, uint16_t code) {
  const int16_t k = use_key(key, key_number);
  return found(btr_request(code, buffer_or_own(buffer), current_file->key_buffer, k,
                           current_file->record_length),
               "OBTAIN");
}

int16_t df_obtain_same(void *buffer, int16_t exact, uint16_t code) {
  datafile *f = current_file;
  const int16_t k = f->last_key;
  size_t n = k >= 0 && k < DF_MAX_KEYS ? f->key_lengths[k] : 0;
  if (n > f->record_length) n = f->record_length;
  // Parks the old key in record_buffer, since the request puts the new record's key into
  // key_buffer. The cut above keeps the copy within record_length.
  std::memcpy(f->record_buffer, f->key_buffer, n);
  if (!df_obtain(buffer, nullptr, -1, code)) return 0;
  return same_key(f->key_buffer, f->record_buffer, n, exact != 0) ? 1 : 0;
}

int16_t df_obtain_exact(void *buffer, uint16_t code) {
  return df_obtain_same(buffer, 1, code);
}

int32_t df_absolute() {
  uint8_t field[4] = {};
  must(btr_request(RM_OP_GET_POSITION, field, nullptr, 0, sizeof field), "ABSOLUTE");
  return static_cast<int32_t>(get32(field));
}

namespace {

int16_t get_direct(void *buffer, int32_t position, int16_t key_number) {
  uint8_t *target = buffer_or_own(buffer);
  // The position travels low byte first in the buffer that then receives the record: 0x00012A04
  // goes out as 04 2A 01 00. Unlike use_key, the next step stores a negative key number as it
  // stands.
  for (int i = 0; i < 4; ++i)
    target[i] = static_cast<uint8_t>(static_cast<uint32_t>(position) >> (8 * i));
  current_file->last_key = key_number;
  return btr_request(RM_OP_GET_DIRECT, target, current_file->key_buffer, key_number,
                     current_file->record_length);
}

}  // namespace

void df_get_absolute(void *buffer, int32_t position, int16_t key_number) {
  must(get_direct(buffer, position, key_number), "GET-ABSOLUTE");
}

int16_t df_try_get_absolute(void *buffer, int32_t position, int16_t key_number) {
  return get_direct(buffer, position, key_number) == RM_OK ? 1 : 0;
}

// Reaching the end of the file is fatal here, whereas df_step returns 0 for it.
void df_step_absolute(void *buffer) {
  must(btr_request(RM_OP_STEP_NEXT, buffer_or_own(buffer), nullptr, 0, current_file->record_length),
       "STEP-ABSOLUTE");
}

int16_t df_step(void *buffer, uint16_t code) {
  const int16_t status =
      btr_request(code, buffer_or_own(buffer), nullptr, 0, current_file->record_length);
  if (status == RM_OK) return 1;
  if (status == RM_END_OF_FILE) return 0;
  df_fail("STEP");
}

void df_update(void *buffer) {
  df_update_length(buffer, current_file->record_length);
}

// The length is sent unchecked, so the buffer must hold that many bytes; with a null buffer that
// means at most record_length.
void df_update_length(void *buffer, uint16_t length) {
  must(btr_request(RM_OP_UPDATE, buffer_or_own(buffer), current_file->key_buffer,
                   current_file->last_key, length),
       "UPDATE");
}

int16_t df_try_update(void *buffer) {
  const int16_t status = btr_request(RM_OP_UPDATE, buffer_or_own(buffer), current_file->key_buffer,
                                     current_file->last_key, current_file->record_length);
  if (status == RM_OK) return 1;
  if (status == RM_DUPLICATE_KEY) return 0;
  df_fail("UPDATE");
}

void df_insert(void *buffer) {
  df_insert_length(buffer, current_file->record_length);
}

void df_insert_length(void *buffer, uint16_t length) {
  // Insert sends key number 0 and leaves last_key as it was.
  must(btr_request(RM_OP_INSERT, buffer_or_own(buffer), current_file->key_buffer, 0, length),
       "INSERT");
}

int16_t df_try_insert(void *buffer) {
  const int16_t status = btr_request(RM_OP_INSERT, buffer_or_own(buffer), current_file->key_buffer,
                                     0, current_file->record_length);
  if (status == RM_OK) return 1;
  if (status == RM_DUPLICATE_KEY) return 0;
  df_fail("INSERT");
}

void df_delete() {
  must(btr_request(RM_OP_DELETE, nullptr, nullptr, current_file->last_key,
                   current_file->record_length),
       "DELETE");
}

void df_stat(uint16_t length) {
  if (length > current_file->record_length) length = current_file->record_length;
  must(btr_request(RM_OP_STAT, current_file->record_buffer, stat_area, 0, length), "STAT");
}

int32_t df_record_count() {
  return static_cast<int32_t>(get32(stat_into(&record_count_buffer, record_count_area) + 6));
}

uint16_t df_stat_record_length() {
  return get16(stat_into(&record_length_buffer, record_length_area));
}

// Describes the latest request of whatever kind, so read it before making another, df_record_count
// included.
uint16_t df_last_length() {
  return btr_length;
}
