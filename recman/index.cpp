/*
 * Turns a record's bytes into encoded key values and runs the statements that look up, add or
 * remove their index entries. A value passes from rm_encode_keys into the other calls together
 * with its key's number, which is bound first in each per-key statement. Each call steps its
 * statement once, under an sql_reset guard.
 */
#include "recman/index.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recman/status.h"

namespace {

const uint8_t *bytes(std::string_view s) {
  return reinterpret_cast<const uint8_t *>(s.data());
}

// Runs `s`, a statement on one entry of key k's index, for (value, sequence,
// position).
void run_on_entry(sql_statement &s, size_t k, const std::string &value, int64_t sequence,
                  int64_t position) {
  const sql_reset guard(s);
  s.bind(1, static_cast<int64_t>(k)).bind(2, value).bind(3, sequence).bind(4, position);
  s.step();
}

}  // namespace

// Stores v with its high byte first: for k = 1 and v = 258, byte 14 becomes 1 and byte 15 becomes
// 2. The string is not grown here, so it must already hold 8 * (k + 1) bytes.
void rm_set_sequence(std::string &sequences, size_t k, int64_t v) {
  for (int i = 7; i >= 0; --i) {
    sequences[8 * k + static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

void rm_encode_keys(const rm_connection &c, std::string_view data, std::vector<std::string> &keys) {
  keys.resize(c.layout.keys.size());
  for (size_t k = 0; k < keys.size(); ++k) rm_record_key(c.layout.keys[k], bytes(data), keys[k]);
}

bool rm_value_exists(rm_connection &c, size_t k, const std::string &value) {
  sql_statement &s = c.value_exists;
  const sql_reset guard(s);
  s.bind(1, static_cast<int64_t>(k)).bind(2, value);
  return s.step();
}

int64_t rm_indexed_position(rm_connection &c, size_t k, const std::string &value,
                            int64_t sequence) {
  sql_statement &s = c.find_index;
  const sql_reset guard(s);
  s.bind(1, static_cast<int64_t>(k)).bind(2, value).bind(3, sequence);
  if (!s.step()) return 0;
  return s.type(0) == SQLITE_INTEGER ? s.integer(0) : -1;
}

void rm_add_index(rm_connection &c, size_t k, const std::string &value, int64_t sequence,
                  int64_t position) {
  run_on_entry(c.insert_index, k, value, sequence, position);
}

void rm_remove_index(rm_connection &c, size_t k, const std::string &value, int64_t sequence,
                     int64_t position) {
  run_on_entry(c.delete_index, k, value, sequence, position);
  // sqlite3_changes tells of the connection's latest finished write only, so no other statement
  // may run between the delete and this check.
  if (sqlite3_changes(c.db) != 1) throw rm_error{RM_IO_ERROR};
}

void rm_add_distinct(rm_connection &c, size_t k, int64_t delta) {
  sql_statement &s = c.add_distinct;
  const sql_reset guard(s);
  s.bind(1, static_cast<int64_t>(k)).bind(2, delta);
  s.step();
}

// All three counters are bound, so n must also carry those the request left unchanged.
void rm_write_counters(rm_connection &c, const rm_counters &n) {
  sql_statement &s = c.write_counters;
  const sql_reset guard(s);
  s.bind(1, n.records).bind(2, n.next_position).bind(3, n.next_sequence);
  s.step();
}
