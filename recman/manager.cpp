// The request handler behind interrupt 7Bh (recman.h): the dispatch of each
// request by its operation code (operations.h), the position blocks and their
// cursors (cursor.h), and one function per operation on records. Begin, End
// and Abort go to transaction.cpp, reads begin in snapshots (snapshot.h).
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "recman/connection.h"
#include "recman/cursor.h"
#include "recman/fork.h"
#include "recman/identity.h"
#include "recman/index.h"
#include "recman/log_identity.h"
#include "recman/new_file.h"
#include "recman/operations.h"
#include "recman/recman.h"
#include "recman/runs.h"
#include "recman/schema.h"
#include "recman/snapshot.h"
#include "recman/sql.h"
#include "recman/stamp.h"
#include "recman/status.h"
#include "recman/terminal_stop.h"
#include "recman/transaction.h"
#include "recman/upkeep.h"

namespace {

constexpr uint32_t BLOCK_MARK = 0x424D5256;  // "VRMB"
constexpr uint16_t INSTALL_SEGMENT = 0x1F00;

}  // namespace

std::vector<std::unique_ptr<rm_cursor>> rm_cursors;
std::vector<std::unique_ptr<rm_connection>> rm_connections;
bool rm_caller_transaction = false;
bool rm_upkeep_running = false;

namespace {

uint32_t next_serial = 1;

// Work buffers of the requests, kept so that a request allocates nothing once
// they have grown: the keys of a record before and after a change.
std::vector<std::string> old_keys, new_keys;
std::string wanted_key, new_sequences, new_history;

uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct request {
  pc_record_request *r;
  uint16_t length;  // the caller's data length
  int16_t key_number;
  uint8_t *data() const { return static_cast<uint8_t *>(r->data); }
  uint8_t *key() const { return static_cast<uint8_t *>(r->key); }
};

rm_cursor *find_cursor(const uint8_t *block) {
  if (!block || get32(block) != BLOCK_MARK) return nullptr;
  const uint32_t slot = get32(block + 4);
  if (slot >= rm_cursors.size() || !rm_cursors[slot] ||
      rm_cursors[slot]->serial != get32(block + 8))
    return nullptr;
  return rm_cursors[slot].get();
}

void mirror_position(const request &q, const rm_cursor &c) {
  put32(q.r->position_block + 12, c.has_current ? static_cast<uint32_t>(c.position) : 0);
}

const uint8_t *bytes(std::string_view s) {
  return reinterpret_cast<const uint8_t *>(s.data());
}

// The record's bytes into the caller's data buffer: as much as fits, and
// RM_BUFFER_TOO_SHORT when it does not all fit.
int16_t deliver(const request &q, const std::string &data) {
  const size_t n = std::min<size_t>(data.size(), q.r->data ? q.length : 0);
  if (n) std::memcpy(q.data(), data.data(), n);
  q.r->data_length = static_cast<uint16_t>(n);
  return data.size() > n ? RM_BUFFER_TOO_SHORT : RM_OK;
}

// The raw key value of key k of data into the caller's key buffer: the key's
// length, at most 255 bytes.
void deliver_key(const request &q, const rm_connection &c, size_t k, const std::string &data) {
  if (!q.r->key || k >= c.layout.keys.size()) return;
  rm_key_value(c.layout.keys[k], bytes(data), q.key());
}

// The key of the block's place in a key's order, for a change of its record.
void deliver_current_key(const request &q, const rm_cursor &c) {
  if (c.keyed) deliver_key(q, *c.conn, static_cast<size_t>(c.key_no), c.data);
}

// Makes a record read in the connection's snapshot the block's current one.
void make_current(rm_cursor &c, const rm_row &row) {
  const rm_connection &conn = *c.conn;
  c.has_current = true;
  c.position = row.position;
  c.version = row.version;
  c.sequences.assign(row.sequences);
  c.data.assign(row.data);
  c.history.assign(row.history);
  c.transaction = conn.in_transaction ? conn.transaction_serial : 0;
  c.marked = !conn.in_transaction && conn.snapshot && conn.snapshot_exact;
  c.mark = conn.snapshot_mark;
  c.has_physical = true;
  c.physical = row.position;
}

// Whether nothing was committed to the file since the block read or wrote its
// current record, by this process or any other.
bool unchanged_since_marked(const rm_connection &conn, const rm_cursor &c) {
  rm_wal_mark now;
  return c.marked && !conn.in_transaction && rm_read_wal_mark(conn, &now) && now == c.mark;
}

bool valid_key(const rm_cursor &c, int16_t k) {
  return k >= 0 && static_cast<size_t>(k) < c.conn->layout.keys.size();
}

bool length_fits(const rm_connection &c, uint16_t length) {
  return c.layout.variable ? length >= c.layout.record_length : length == c.layout.record_length;
}

// The record as stored now, if its version is still the one the block read.
bool unchanged_since_read(rm_connection &conn, const rm_cursor &c) {
  sql_statement &s = conn.get_record;
  const sql_reset guard(s);
  s.bind(1, c.position);
  return s.step() && rm_read_row(conn, s, 0).version == c.version;
}

// ---------------------------------------------------------------------------
// Operations.
// ---------------------------------------------------------------------------

int16_t op_close(const request &q);

int16_t op_open(const request &q) {
  if (!q.r->key || !q.r->position_block) return RM_FILE_NOT_FOUND;
  if (find_cursor(q.r->position_block)) op_close(q);  // a block opened again is closed first
  const std::string name(reinterpret_cast<const char *>(q.key()),
                         strnlen(reinterpret_cast<const char *>(q.key()), 255));
  if (name.empty()) return RM_FILE_NOT_FOUND;
  const int8_t mode = static_cast<int8_t>(q.key_number);
  if (mode != 0 && mode != -1 && mode != -2 && mode != -3 && mode != -4)
    return RM_INVALID_OPERATION;
  const bool readonly = mode == -2, exclusive = mode == -4;

  // A file open here already is opened again by the same name (one file, one
  // log: see rm_connect), sharing the connection of the same mode.
  rm_connection *conn = nullptr;
  struct stat info {};
  if (stat(name.c_str(), &info) == 0) {
    for (auto &c : rm_connections) {
      if (c->device != info.st_dev || c->inode != info.st_ino) continue;
      if (c->exclusive || exclusive || !rm_opened_by(*c, name.c_str())) return RM_FILE_IN_USE;
      if (c->readonly == readonly) conn = c.get();
    }
  }
  if (!conn) {
    // A file opened inside the caller's transaction joins it; when it cannot
    // (another process writes it), the open fails and the transaction goes on.
    std::unique_ptr<rm_connection> opened = rm_connect(name.c_str(), readonly, exclusive);
    if (rm_caller_transaction) rm_join_transaction(*opened);
    rm_connections.reserve(rm_connections.size() + 1);
    rm_connections.push_back(std::move(opened));
    conn = rm_connections.back().get();
  }
  ++conn->opens;

  size_t slot = 0;
  while (slot < rm_cursors.size() && rm_cursors[slot]) ++slot;
  if (slot == rm_cursors.size()) rm_cursors.emplace_back();
  rm_cursors[slot] = std::make_unique<rm_cursor>();
  rm_cursor &c = *rm_cursors[slot];
  c.serial = next_serial++;
  c.conn = conn;
  c.readonly = readonly;
  std::memset(q.r->position_block, 0, PC_POSITION_BLOCK_BYTES);
  put32(q.r->position_block, BLOCK_MARK);
  put32(q.r->position_block + 4, static_cast<uint32_t>(slot));
  put32(q.r->position_block + 8, c.serial);
  return RM_OK;
}

}  // namespace

void rm_drop_unused_connections() {
  std::erase_if(rm_connections, [](const auto &c) { return c->opens == 0 && !c->in_transaction; });
}

namespace {

int16_t op_close(const request &q) {
  const uint32_t slot = get32(q.r->position_block + 4);
  rm_connection &conn = *rm_cursors[slot]->conn;
  if (--conn.opens == 0) rm_note_run_end(conn);
  rm_cursors[slot].reset();
  std::memset(q.r->position_block, 0, 16);
  rm_drop_unused_connections();
  // A log written over while the file was open: what it held since the last
  // checkpoint is lost, and the run that wrote it must not end as if all went well.
  return rm_log_overwritten_at_close() ? int16_t{RM_IO_ERROR} : int16_t{RM_OK};
}

int16_t op_insert(const request &q, rm_cursor &c) {
  rm_connection &conn = *c.conn;
  if (c.readonly) return RM_ACCESS_DENIED;
  if (!q.r->data || !length_fits(conn, q.length)) return RM_BUFFER_TOO_SHORT;
  if (!valid_key(c, q.key_number)) return RM_INVALID_KEY_NUMBER;
  const std::string_view data(reinterpret_cast<const char *>(q.data()), q.length);
  const size_t keys = conn.layout.keys.size();
  rm_encode_keys(conn, data, new_keys);

  rm_write_scope scope(conn);
  rm_counters n = rm_read_counters(conn);
  if (n.next_position > 0xFFFFFFFFll) return RM_DISK_FULL;
  // Every refusal comes before the first write.
  size_t with_duplicates = 0;
  for (size_t k = 0; k < keys; ++k) {
    if (conn.layout.keys[k].duplicates)
      ++with_duplicates;
    else if (rm_value_exists(conn, k, new_keys[k]))
      return RM_DUPLICATE_KEY;
  }
  if (n.next_sequence + static_cast<int64_t>(with_duplicates) > RM_MAX_SEQUENCE)
    return RM_DISK_FULL;
  std::string sequences(conn.has_duplicates ? 8 * keys : 0, '\0');
  for (size_t k = 0; k < keys; ++k) {
    if (!conn.layout.keys[k].duplicates) continue;
    if (!rm_value_exists(conn, k, new_keys[k])) rm_add_distinct(conn, k, 1);
    rm_set_sequence(sequences, k, n.next_sequence++);
  }
  const int64_t position = n.next_position++;
  const int64_t stamp = rm_new_stamp();
  {
    sql_statement &s = conn.insert_record;
    const sql_reset guard(s);
    s.bind(1, position).bind(3, data).bind(4, stamp);
    if (conn.has_duplicates)
      s.bind(2, sequences);
    else
      s.bind_null(2);
    s.step();
  }
  for (size_t k = 0; k < keys; ++k)
    rm_add_index(conn, k, new_keys[k], rm_sequence_of(sequences, k), position);
  ++n.records;
  rm_write_counters(conn, n);
  scope.commit();

  make_current(c, rm_row{position, stamp, sequences, data, {}});
  c.marked = scope.mark_after(&c.mark);
  const size_t k = static_cast<size_t>(q.key_number);
  c.keyed = true;
  c.key_no = q.key_number;
  c.key_value = new_keys[k];
  c.key_sequence = rm_sequence_of(sequences, k);
  deliver_key(q, conn, k, c.data);
  return RM_OK;
}

int16_t op_update(const request &q, rm_cursor &c) {
  rm_connection &conn = *c.conn;
  if (c.readonly) return RM_ACCESS_DENIED;
  if (!c.has_current) return RM_INVALID_POSITIONING;
  if (!q.r->data || !length_fits(conn, q.length)) return RM_BUFFER_TOO_SHORT;
  const std::string_view data(reinterpret_cast<const char *>(q.data()), q.length);
  const size_t keys = conn.layout.keys.size();
  rm_encode_keys(conn, c.data, old_keys);
  rm_encode_keys(conn, data, new_keys);
  bool keys_change = false;
  for (size_t k = 0; k < keys; ++k) {
    if (old_keys[k] == new_keys[k]) continue;
    if (!conn.layout.keys[k].modifiable) return RM_KEY_NOT_MODIFIABLE;
    keys_change = true;
  }
  if (data == std::string_view(c.data)) {
    // The record's own bytes: nothing is written, if nobody changed the
    // record since this block read it.
    if (!unchanged_since_marked(conn, c)) {
      rm_begin_read(conn);  // the file as it stands now
      const bool unchanged = unchanged_since_read(conn, c);
      rm_read_begun(conn);
      if (!unchanged) return RM_CONFLICT;
    }
    deliver_current_key(q, c);
    return RM_OK;
  }
  rm_before_first_change(conn);
  const rm_run_role role = rm_run_role_of(conn, c, data);
  const bool recorded = role == RUN_RECORDED;
  if (role != RUN_NONE)
    if (const int16_t refused = rm_check_undo(conn, c, data)) return refused;
  // A change that begins a run writes the run's row too: not one statement.
  rm_write_scope scope(conn, !keys_change && (role == RUN_NONE || conn.run->begun));
  int64_t stamp = recorded ? 0 : rm_new_stamp();
  if (role != RUN_NONE) rm_run_change(conn, c, data, role, &stamp, &new_history);
  if (!keys_change) {
    // Rewritten only if nobody changed the record since this block read it.
    sql_statement &s = recorded ? conn.update_history : conn.update_data;
    const sql_reset guard(s);
    s.bind(1, data).bind(2, c.position).bind(3, c.version).bind(4, stamp);
    if (recorded) s.bind(5, new_history);
    scope.write(s);
    if (sqlite3_changes(conn.db) != 1) return RM_CONFLICT;
    scope.commit();
  } else {
    if (!unchanged_since_read(conn, c)) return RM_CONFLICT;
    rm_counters n = rm_read_counters(conn);
    new_sequences = c.sequences;
    // Every refusal comes before the first write.
    int64_t moved_duplicates = 0;
    for (size_t k = 0; k < keys; ++k) {
      if (old_keys[k] == new_keys[k]) continue;
      if (conn.layout.keys[k].duplicates)
        ++moved_duplicates;
      else if (rm_value_exists(conn, k, new_keys[k]))
        return RM_DUPLICATE_KEY;
    }
    if (n.next_sequence + moved_duplicates > RM_MAX_SEQUENCE) return RM_DISK_FULL;
    for (size_t k = 0; k < keys; ++k) {
      if (old_keys[k] == new_keys[k]) continue;
      rm_remove_index(conn, k, old_keys[k], rm_sequence_of(c.sequences, k), c.position);
      int64_t sequence = 0;
      if (conn.layout.keys[k].duplicates) {
        if (!rm_value_exists(conn, k, old_keys[k])) rm_add_distinct(conn, k, -1);
        if (!rm_value_exists(conn, k, new_keys[k])) rm_add_distinct(conn, k, 1);
        sequence = n.next_sequence++;
        rm_set_sequence(new_sequences, k, sequence);
      }
      rm_add_index(conn, k, new_keys[k], sequence, c.position);
    }
    {
      sql_statement &s = conn.update_record;
      const sql_reset guard(s);
      if (conn.has_duplicates)
        s.bind(1, new_sequences);
      else
        s.bind_null(1);
      s.bind(2, data).bind(3, c.position).bind(4, stamp);
      if (conn.schema >= 3) {
        if (recorded)
          s.bind(5, new_history);
        else
          s.bind_null(5);
      }
      s.step();
    }
    rm_write_counters(conn, n);
    scope.commit();
    c.sequences.swap(new_sequences);
  }
  if (role != RUN_NONE) rm_run_change_committed(conn);
  if (recorded) c.history.assign(new_history);
  c.marked = scope.mark_after(&c.mark);
  c.version = stamp;
  c.data.assign(data);
  c.transaction = conn.in_transaction ? conn.transaction_serial : 0;
  if (c.keyed) {
    const size_t k = static_cast<size_t>(c.key_no);
    c.key_value = new_keys[k];
    c.key_sequence = rm_sequence_of(c.sequences, k);
  }
  deliver_current_key(q, c);
  return RM_OK;
}
int16_t op_delete(rm_cursor &c) {
  rm_connection &conn = *c.conn;
  if (c.readonly) return RM_ACCESS_DENIED;
  if (!c.has_current) return RM_INVALID_POSITIONING;
  rm_write_scope scope(conn);
  if (!unchanged_since_read(conn, c)) return RM_CONFLICT;
  rm_encode_keys(conn, c.data, old_keys);
  for (size_t k = 0; k < conn.layout.keys.size(); ++k) {
    rm_remove_index(conn, k, old_keys[k], rm_sequence_of(c.sequences, k), c.position);
    if (conn.layout.keys[k].duplicates && !rm_value_exists(conn, k, old_keys[k]))
      rm_add_distinct(conn, k, -1);
  }
  {
    sql_statement &s = conn.delete_record;
    const sql_reset guard(s);
    s.bind(1, c.position);
    s.step();
  }
  rm_counters n = rm_read_counters(conn);
  if (n.records == 0) throw rm_error{RM_IO_ERROR};  // the stored count is not the file's
  --n.records;
  rm_write_counters(conn, n);
  scope.commit();
  c.has_current = false;
  return RM_OK;
}

int16_t op_get(const request &q, rm_cursor &c, uint16_t operation) {
  const bool key_only = operation >= RM_OP_KEY_ONLY;
  const uint16_t base = key_only ? operation - RM_OP_KEY_ONLY : operation;
  rm_connection &conn = *c.conn;
  if (!valid_key(c, q.key_number)) return RM_INVALID_KEY_NUMBER;
  const size_t k = static_cast<size_t>(q.key_number);
  static const rm_seek seeks[] = {SEEK_EQUAL,      SEEK_NEXT,          SEEK_PREVIOUS,
                                  SEEK_GREATER,    SEEK_GREATER_EQUAL, SEEK_LESS,
                                  SEEK_LESS_EQUAL, SEEK_FIRST,         SEEK_LAST};
  const rm_seek seek = seeks[base - RM_OP_GET_EQUAL];
  sql_statement &s = conn.seek[seek];
  const sql_reset guard(s);
  s.bind(1, static_cast<int64_t>(k));
  if (seek == SEEK_NEXT || seek == SEEK_PREVIOUS) {
    if (!c.keyed) return RM_INVALID_POSITIONING;
    if (c.key_no != q.key_number) return RM_DIFFERENT_KEY_NUMBER;
    s.bind(2, c.key_value).bind(3, c.key_sequence);
  } else if (seek != SEEK_FIRST && seek != SEEK_LAST) {
    if (!q.r->key) return RM_INVALID_KEY_NUMBER;
    rm_encode_key(conn.layout.keys[k], q.key(), wanted_key);
    s.bind(2, wanted_key);
  }
  rm_begin_read(conn);
  const bool found = s.step();
  rm_read_begun(conn);
  if (!found) return seek == SEEK_EQUAL ? RM_KEY_NOT_FOUND : RM_END_OF_FILE;
  // The index entry and the record it names must agree: an entry without its
  // record, or a record whose key or sequence is not the entry's, is damage.
  if (s.is_null(SEEK_RECORD) || s.type(SEEK_VALUE) != SQLITE_BLOB ||
      s.type(SEEK_SEQUENCE) != SQLITE_INTEGER)
    return RM_IO_ERROR;
  const rm_row row = rm_read_row(conn, s, SEEK_RECORD);
  rm_record_key(conn.layout.keys[k], bytes(row.data), wanted_key);
  if (wanted_key != s.blob(SEEK_VALUE) ||
      rm_sequence_of(row.sequences, k) != s.integer(SEEK_SEQUENCE))
    return RM_IO_ERROR;
  make_current(c, row);
  c.keyed = true;
  c.key_no = q.key_number;
  c.key_value = wanted_key;
  c.key_sequence = s.integer(SEEK_SEQUENCE);
  deliver_key(q, conn, k, c.data);
  if (key_only) {
    q.r->data_length = 0;
    return RM_OK;
  }
  return deliver(q, c.data);
}

int16_t op_get_position(const request &q, const rm_cursor &c) {
  if (!c.has_current) return RM_INVALID_POSITIONING;
  if (!q.r->data || q.length < 4) return RM_BUFFER_TOO_SHORT;
  put32(q.data(), static_cast<uint32_t>(c.position));
  q.r->data_length = 4;
  return RM_OK;
}

int16_t op_get_direct(const request &q, rm_cursor &c) {
  rm_connection &conn = *c.conn;
  if (!valid_key(c, q.key_number)) return RM_INVALID_KEY_NUMBER;
  if (!q.r->data || q.length < 4) return RM_BUFFER_TOO_SHORT;
  const int64_t position = get32(q.data());
  const size_t k = static_cast<size_t>(q.key_number);
  // The block's own record, placed in this key's order, with nothing
  // committed since it read or wrote it: the block holds it as it stands.
  if (c.has_current && c.position == position && c.keyed && c.key_no == q.key_number &&
      c.version != 0 && unchanged_since_marked(conn, c)) {
    deliver_key(q, conn, k, c.data);
    return deliver(q, c.data);
  }
  sql_statement &s = conn.get_record;
  const sql_reset guard(s);
  s.bind(1, position);
  rm_begin_read(conn);
  const bool found = s.step();
  rm_read_begun(conn);
  if (!found) return RM_NO_RECORD_AT_POSITION;
  const rm_row row = rm_read_row(conn, s, 0);
  // The block takes its place in the key's order from the record's entry in
  // that key's index, which must be there. A block that already stands there
  // on the same version of the record found that entry when it read it.
  rm_record_key(conn.layout.keys[k], bytes(row.data), wanted_key);
  const int64_t sequence = rm_sequence_of(row.sequences, k);
  const bool placed = c.has_current && c.position == position && c.version == row.version &&
                      c.keyed && c.key_no == q.key_number && c.key_value == wanted_key &&
                      c.key_sequence == sequence;
  if (!placed && rm_indexed_position(conn, k, wanted_key, sequence) != position) return RM_IO_ERROR;
  make_current(c, row);
  c.keyed = true;
  c.key_no = q.key_number;
  c.key_value = wanted_key;
  c.key_sequence = sequence;
  deliver_key(q, conn, k, c.data);
  return deliver(q, c.data);
}

int16_t op_step(const request &q, rm_cursor &c, uint16_t operation) {
  const rm_step step = operation == RM_OP_STEP_FIRST  ? STEP_FIRST
                       : operation == RM_OP_STEP_LAST ? STEP_LAST
                       : operation == RM_OP_STEP_NEXT ? STEP_NEXT
                                                      : STEP_PREVIOUS;
  sql_statement &s = c.conn->step[step];
  const sql_reset guard(s);
  if (step == STEP_NEXT || step == STEP_PREVIOUS) {
    if (!c.has_physical) return RM_INVALID_POSITIONING;
    s.bind(1, c.physical);
  }
  rm_begin_read(*c.conn);
  const bool found = s.step();
  rm_read_begun(*c.conn);
  if (!found) return RM_END_OF_FILE;
  make_current(c, rm_read_row(*c.conn, s, 0));
  c.keyed = false;
  return deliver(q, c.data);
}

int16_t op_stat(const request &q, rm_cursor &c) {
  rm_connection &conn = *c.conn;
  const size_t need = rm_layout_block_bytes(conn.layout);
  if (!q.r->data || q.length < need) return RM_BUFFER_TOO_SHORT;
  rm_begin_read(conn);
  const int64_t records = rm_read_counters(conn).records;
  rm_read_begun(conn);
  std::vector<uint32_t> distinct;
  for (size_t k = 0; k < conn.layout.keys.size(); ++k) {
    int64_t count = records;
    if (conn.layout.keys[k].duplicates) {
      sql_statement &s = conn.read_distinct;
      const sql_reset guard(s);
      s.bind(1, static_cast<int64_t>(k));
      if (!s.step() || s.type(0) != SQLITE_INTEGER) return RM_IO_ERROR;
      count = s.integer(0);
      if (count < 0 || count > records) return RM_IO_ERROR;
    }
    distinct.push_back(static_cast<uint32_t>(count));
  }
  rm_write_layout_block(conn.layout, static_cast<uint32_t>(records), distinct, q.data());
  q.r->data_length = static_cast<uint16_t>(need);
  if (q.r->key) q.key()[0] = 0;
  return RM_OK;
}

int16_t op_create(const request &q) {
  rm_layout layout{};
  if (const int status = rm_parse_layout_block(q.data(), q.r->data ? q.length : 0, &layout))
    return static_cast<int16_t>(status);
  if (!q.r->key) return RM_CANNOT_CREATE;
  const std::string name(reinterpret_cast<const char *>(q.key()),
                         strnlen(reinterpret_cast<const char *>(q.key()), 255));
  if (name.empty()) return RM_CANNOT_CREATE;
  rm_new_file build;
  build.begin(name.c_str(), layout, q.key_number == -1);
  build.finish();
  return RM_OK;
}

int16_t dispatch(pc_record_request *r) {
  const request q{r, r->data_length, static_cast<int16_t>(static_cast<int8_t>(r->key_number))};
  const uint16_t op = r->operation;
  switch (op) {
    case RM_OP_OPEN:
      return op_open(q);
    case RM_OP_CREATE:
      return op_create(q);
    case RM_OP_BEGIN:
    case RM_OP_END:
    case RM_OP_ABORT:
      return rm_transaction_request(op);
    default:
      break;
  }
  const bool known =
      op <= RM_OP_GET_LAST || op == RM_OP_STAT ||
      (op >= RM_OP_GET_POSITION && op <= RM_OP_STEP_NEXT) ||
      (op >= RM_OP_STEP_FIRST && op <= RM_OP_STEP_PREVIOUS) ||
      (op >= RM_OP_GET_EQUAL + RM_OP_KEY_ONLY && op <= RM_OP_GET_LAST + RM_OP_KEY_ONLY);
  if (!known) return RM_INVALID_OPERATION;
  rm_cursor *c = find_cursor(r->position_block);
  if (!c) return RM_NOT_OPEN;
  if (op != RM_OP_CLOSE && op != RM_OP_GET_POSITION)
    if (const int16_t lost = rm_after_lost_transaction(
            *c->conn, op == RM_OP_INSERT || op == RM_OP_UPDATE || op == RM_OP_DELETE))
      return lost;
  int16_t status = RM_OK;
  switch (op) {
    case RM_OP_CLOSE:
      return op_close(q);
    case RM_OP_INSERT:
      status = op_insert(q, *c);
      break;
    case RM_OP_UPDATE:
      status = op_update(q, *c);
      break;
    case RM_OP_DELETE:
      status = op_delete(*c);
      break;
    case RM_OP_STAT:
      return op_stat(q, *c);
    case RM_OP_GET_POSITION:
      return op_get_position(q, *c);
    case RM_OP_GET_DIRECT:
      status = op_get_direct(q, *c);
      break;
    case RM_OP_STEP_NEXT:
    case RM_OP_STEP_FIRST:
    case RM_OP_STEP_LAST:
    case RM_OP_STEP_PREVIOUS:
      status = op_step(q, *c, op);
      break;
    default:
      status = op_get(q, *c, op);
      break;
  }
  mirror_position(q, *c);
  return status;
}

// A child made by fork inherits its parent's blocks and connections, but none
// of the locks that make them safe to use: its first request forgets them
// (fork.h), and the child's blocks are not open.
void forget_parent_files() {
  rm_fork_watch_requests();
  if (!rm_fork_inherited()) return;
  rm_cursors.clear();
  rm_connections.clear();
  rm_caller_transaction = false;
  rm_upkeep_running = false;
}

// Runs `work`, a request's, and answers its status: what it returns, or what
// it throws.
template <typename F>
int16_t status_of(F work) {
  try {
    return work();
  } catch (const rm_error &e) {
    return e.status;
  } catch (const std::bad_alloc &) {
    return RM_OUT_OF_MEMORY;
  } catch (const std::system_error &) {
    return RM_OUT_OF_MEMORY;  // a resource of the system, such as a thread, could not be had
  }
}

// One request, with the request lock held.
void serve(pc_record_request *request) {
  const std::lock_guard<std::mutex> lock(rm_request_lock());
  rm_reset_cause();
  const int16_t status = status_of([&] {
    forget_parent_files();
    return dispatch(request);
  });
  if (rm_caller_transaction) rm_notice_lost_transactions(status);
  // A snapshot in the way of a restart of the log ends with its request.
  const auto now = std::chrono::steady_clock::now();
  rm_cursor *c = find_cursor(request->position_block);
  if (c) c->conn->last_used = now;
  for (auto &conn : rm_connections)
    if (conn->snapshot && (!rm_upkeep_running || rm_restart_wanted(*conn))) rm_end_snapshot(*conn);
  if (request->status) *request->status = status;
}

// A step of a build (rm_build_file), made as a request is: with the request
// lock held, its status answered.
template <typename F>
int16_t build_step(F work) {
  rm_request_begins();
  int16_t status;
  {
    const std::lock_guard<std::mutex> lock(rm_request_lock());
    rm_reset_cause();
    status = status_of([&] {
      forget_parent_files();
      work();
      return int16_t{RM_OK};
    });
  }
  rm_request_ends();
  return status;
}

// A question about an open block's file, asked between requests (the run
// record's calls of recman.h), made as a request is.
template <typename F>
int question(const uint8_t *position_block, F work) {
  return build_step([&] {
    rm_cursor *c = find_cursor(position_block);
    if (!c) throw rm_error{RM_NOT_OPEN};
    work(*c);
  });
}

}  // namespace

int rm_read_runs(const uint8_t *position_block, std::vector<rm_run_info> *runs) {
  return question(position_block, [&](rm_cursor &c) {
    rm_begin_read(*c.conn);
    rm_read_run_rows(*c.conn, runs);
    rm_read_begun(*c.conn);
  });
}

int rm_changes_of_current(const uint8_t *position_block, int64_t run, rm_record_changes *out) {
  return question(position_block, [&](rm_cursor &c) { rm_changes_of(*c.conn, c, run, out); });
}

int rm_count_changes(const uint8_t *position_block, const std::vector<int64_t> &runs,
                     std::vector<int64_t> *counts) {
  return question(position_block, [&](rm_cursor &c) {
    rm_begin_read(*c.conn);
    rm_count_run_changes(*c.conn, runs, counts);
    rm_read_begun(*c.conn);
  });
}

void rm_interrupt(pc_record_request *request) {
  rm_request_begins();
  serve(request);
  rm_request_ends();
}

int rm_build_file(const char *name, const uint8_t *layout, uint16_t layout_length, bool replace,
                  int (*fill)(const char *new_name, void *context), void *context) {
  rm_layout parsed{};
  if (const int status = rm_parse_layout_block(layout, layout_length, &parsed)) return status;
  if (!name || !*name) return RM_CANNOT_CREATE;
  rm_new_file build;
  if (const int16_t status = build_step([&] { build.begin(name, parsed, !replace); }))
    return status;
  if (fill) {
    if (const int status = fill(build.name().c_str(), context)) {
      build_step([&] { build.abort(); });
      return status;
    }
  }
  return build_step([&] { build.finish(); });
}

void rm_install() {
  signal(SIGXFSZ, SIG_IGN);
  rm_watch_write_errors();
  pc_set_record_vector(INSTALL_SEGMENT, PC_RECORD_MANAGER_OFFSET, rm_interrupt);
}
