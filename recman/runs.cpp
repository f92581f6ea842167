/*
 * Keeps the `rm_run` table and the per-record history for the one run a process can have declared.
 * An update is first classified by `rm_run_role_of`, an undo run's update is held against the old
 * change by `rm_check_undo`, then `rm_run_change` writes the row if needed and builds the new
 * stamp and history, and `rm_run_change_committed` settles the counters once the transaction has
 * held. The declared state and the work buffers are globals shared by all connections, so callers
 * hold the request lock. The remaining functions read runs and changes back, and treat a row or
 * history that does not parse as damage.
 */
#include "recman/runs.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>

#include "recman/connection.h"
#include "recman/cursor.h"
#include "recman/history.h"
#include "recman/identity.h"
#include "recman/schema.h"
#include "recman/sql.h"
#include "recman/stamp.h"
#include "recman/status.h"
#include "recman/transaction.h"
#include "recman/upkeep.h"

namespace {

// Owns the state; connections hold bare pointers to it in `run`. Whoever replaces or resets it
// must clear or reassign those pointers under the same lock.
std::unique_ptr<rm_run_state> declared;

// Work buffers of the changes, kept so that a change allocates nothing once
// they have grown.
std::vector<rm_entry> entries;
std::string scratch, before, after;

bool integer_in(const sql_statement &s, int column, int64_t low, int64_t high) {
  return s.type(column) == SQLITE_INTEGER && s.integer(column) >= low && s.integer(column) <= high;
}

bool null_or_integer_in(const sql_statement &s, int column, int64_t low, int64_t high) {
  return s.type(column) == SQLITE_NULL || integer_in(s, column, low, high);
}

// What is wrong with a row of rm_run (id, stamp_key, began, ended, changed,
// left_alone, undoes, program, arguments, file), or null.
const char *run_row_fault(const sql_statement &s) {
  if (!integer_in(s, 0, 1, RM_MAX_RUN_ID)) return "id out of range";
  // A key of 0 is valid here: it marks a run that keeps no record of its changes.
  if (!integer_in(s, 1, 0, RM_MAX_STAMP - 1)) return "stamp key out of range";
  if (!integer_in(s, 2, 0, INT64_MAX)) return "start time out of range";
  // End time and count are written by one UPDATE, so both are null (the run has no end noted) or
  // neither is.
  if (!null_or_integer_in(s, 3, 0, INT64_MAX) || !null_or_integer_in(s, 4, 0, 0xFFFFFFFFll) ||
      (s.type(3) == SQLITE_NULL) != (s.type(4) == SQLITE_NULL))
    return "end out of range";
  if (!null_or_integer_in(s, 5, 0, 0xFFFFFFFFll)) return "accounts left alone out of range";
  if (!null_or_integer_in(s, 6, 1, RM_MAX_RUN_ID)) return "undone run out of range";
  if (s.type(7) != SQLITE_TEXT || s.type(8) != SQLITE_BLOB || s.type(9) != SQLITE_BLOB)
    return "program, arguments or file not as written";
  const std::string_view arguments = s.blob(8);
  // `rm_read_run_rows` splits the arguments at their NULs and counts on the last one being there;
  // without it its loop would never advance past the tail.
  if (!arguments.empty() && arguments.back() != '\0') return "arguments not as written";
  return nullptr;
}

const char *const RUN_COLUMNS =
    "SELECT id, stamp_key, began, ended, changed, left_alone, undoes, program, arguments, file "
    "FROM rm_run ";

// A run's key and the run it undoes, from the connection's cache or the file.
bool lookup_run(rm_connection &conn, int64_t run, int64_t *key, int64_t *undoes) {
  // A run without a row is not cached, so it is looked up in the file again next time.
  auto found = conn.run_keys.find(run);
  if (found == conn.run_keys.end()) {
    sql_statement s(conn.db, (std::string(RUN_COLUMNS) + "WHERE id = ?1").c_str());
    s.bind(1, run);
    if (!s.step()) return false;
    if (run_row_fault(s)) throw rm_error{RM_IO_ERROR};
    found =
        conn.run_keys.emplace(run, std::pair{s.integer(1), s.is_null(6) ? 0 : s.integer(6)}).first;
  }
  *key = found->second.first;
  *undoes = found->second.second;
  return *key != 0;  // a run that keeps no record of its changes has no entries
}

// The returned function holds a reference to the connection and must not outlive it.
rm_run_lookup lookup_for(rm_connection &conn) {
  return [&conn](int64_t run, int64_t *key) {
    int64_t undoes = 0;
    return lookup_run(conn, run, key, &undoes);
  };
}

// Refills the shared `entries`, so the result of an earlier parse is gone after this call.
void parse_history(const rm_cursor &c) {
  if (!rm_parse_history(c.history, c.data.size(), entries)) throw rm_error{RM_IO_ERROR};
}

std::string joined(const std::vector<std::string> &arguments) {
  std::string out;
  // Going through `c_str()` cuts an argument at an embedded NUL, so each argument yields exactly
  // one terminator: {"a", "bc"} becomes the five bytes a, NUL, b, c, NUL.
  for (const std::string &a : arguments) out.append(a.c_str()).push_back('\0');
  return out;
}

// The run's row, in the transaction of its first change, and the older runs
// beyond the number to keep gone (never the run it undoes).
void begin_row(rm_connection &conn, rm_run_state &r, bool recorded) {
  sql_statement newest(conn.db, "SELECT max(id) FROM rm_run");
  if (!newest.step()) throw rm_error{RM_IO_ERROR};
  // The upper bound is one below the maximum because the new id is this one plus 1. On an empty
  // table max() still gives a row, holding null, and the ids start at 1.
  if (!newest.is_null(0) && !integer_in(newest, 0, 1, RM_MAX_RUN_ID - 1))
    throw rm_error{RM_IO_ERROR};
  const int64_t id = newest.is_null(0) ? 1 : newest.integer(0) + 1;
  const int64_t key = recorded ? rm_new_stamp() : 0;
  sql_statement insert(
      conn.db,
      "INSERT INTO rm_run(id, stamp_key, began, ended, changed, left_alone, undoes, "
      "program, arguments, file) VALUES (?1, ?2, ?3, NULL, NULL, NULL, ?4, ?5, ?6, "
      "?7)");
  insert.bind(1, id).bind(2, key).bind(3, static_cast<int64_t>(std::time(nullptr)));
  if (r.declared.undoes)
    insert.bind(4, r.declared.undoes);
  else
    insert.bind_null(4);
  const std::string arguments = joined(r.declared.arguments);  // bound, not copied
  insert.bind_text(5, r.declared.program).bind(6, arguments).bind(7, conn.handles->path);
  insert.step();
  // `IS NOT` matters when nothing is undone: ?2 is then null, and `<>` would match no row at all,
  // so nothing would be dropped.
  sql_statement drop(conn.db, "DELETE FROM rm_run WHERE id <= ?1 AND id IS NOT ?2");
  // With id 12 and 5 to keep, ids up to 7 go and 8 to 12 stay, the new run counted among the five.
  drop.bind(1, id - (recorded ? r.declared.keep : RM_MAX_RUNS_KEPT));
  if (r.declared.undoes)
    drop.bind(2, r.declared.undoes);
  else
    drop.bind_null(2);
  drop.step();
  // Read after the delete and in ascending order, since `rm_run_change` searches it by bisection;
  // the new run is in it too.
  r.kept.clear();
  sql_statement kept(conn.db, "SELECT id FROM rm_run ORDER BY id");
  while (kept.step()) r.kept.push_back(kept.integer(0));
  r.id = id;
  r.key = key;
  // Not yet `begun`: if the transaction fails, the next change comes through here again and writes
  // a fresh row.
  r.beginning = true;
  // Assigned rather than emplaced, so that a second attempt under the same id replaces the key
  // cached by one that was rolled back.
  conn.run_keys[id] = {key, r.declared.undoes};
}

}  // namespace

void rm_declare_run(const char *name, const rm_run_declaration &run) {
  const std::lock_guard<std::mutex> lock(rm_request_lock());
  // An empty program withdraws the declaration.
  if (run.program.empty()) {
    declared.reset();
    for (auto &c : rm_connections) c->run = nullptr;
    return;
  }
  auto state = std::make_unique<rm_run_state>();
  state->name = name;
  state->declared = run;
  // A negative number to keep becomes 0, which means a run without recorded changes.
  state->declared.keep = std::clamp(run.keep, 0, RM_MAX_RUNS_KEPT);
  declared = std::move(state);
  for (auto &c : rm_connections) {
    // Cleared first because attaching sets the pointer only on a match; another file's connection
    // would otherwise keep pointing at the state just freed.
    c->run = nullptr;
    rm_attach_declared_run(*c);
  }
}

void rm_note_left_alone(int64_t count) {
  const std::lock_guard<std::mutex> lock(rm_request_lock());
  if (declared) declared->left_alone = count;
}

void rm_attach_declared_run(rm_connection &c) {
  if (declared && rm_opened_by(c, declared->name.c_str())) c.run = declared.get();
}

rm_run_role rm_run_role_of(const rm_connection &conn, const rm_cursor &c, std::string_view data) {
  if (!conn.run || conn.schema < 3 || conn.in_transaction || data == std::string_view(c.data))
    return RUN_NONE;
  // An entry replaces bytes in place, so a change of the record's length cannot be recorded, even
  // for a run that keeps its changes.
  return conn.run->declared.keep > 0 && data.size() == c.data.size() ? RUN_RECORDED
                                                                     : RUN_UNRECORDED;
}

int16_t rm_check_undo(rm_connection &conn, const rm_cursor &c, std::string_view data) {
  const int64_t undone = conn.run->declared.undoes;
  int64_t key = 0, undoes = 0;
  // A run that kept no record of its changes gives nothing to check against.
  if (undone == 0 || !lookup_run(conn, undone, &key, &undoes)) return RM_OK;
  parse_history(c);
  const int at =
      rm_standing_entry(entries, undone, c.position, c.version, c.data, lookup_for(conn), scratch);
  if (at < 0) return RM_CONFLICT;
  const rm_entry &e = entries[static_cast<size_t>(at)];
  // Rebuilds the record as it was before the undone change: for current data "ABxyEF" and an entry
  // at offset 2 with before "CD", only "ABCDEF" is accepted. The whole record is compared, so an
  // extra change elsewhere is a conflict too.
  scratch.assign(c.data).replace(e.offset, e.before.size(), e.before);
  return data == scratch ? RM_OK : RM_CONFLICT;
}

void rm_run_change(rm_connection &conn, const rm_cursor &c, std::string_view data, rm_run_role role,
                   int64_t *stamp, std::string *history) {
  rm_run_state &r = *conn.run;
  // Takes the declaration, not `role`: a first change that alters the length is unrecorded itself,
  // but the row still needs a real key for the recorded changes that may follow.
  if (!r.begun) begin_row(conn, r, r.declared.keep > 0);
  r.new_entry = true;
  // `stamp` and `history` are left untouched for an unrecorded change.
  if (role != RUN_RECORDED) return;
  parse_history(c);
  // The range: every byte that changes, and the field the run asks for
  // (nearly always the whole of it: its two sides are compared at once).
  const size_t field_end = std::min(r.declared.field_offset + r.declared.field_length, data.size());
  size_t low = 0, high = data.size();
  // If the bytes outside the field are equal, the range is the field itself. Otherwise it is
  // trimmed to the differing bytes and then widened over the field: a field at 4 to 8 and a change
  // of byte 1 alone give 1 to 8.
  if (r.declared.field_length && r.declared.field_offset < data.size() &&
      data.substr(0, r.declared.field_offset) ==
          std::string_view(c.data).substr(0, r.declared.field_offset) &&
      data.substr(field_end) == std::string_view(c.data).substr(field_end)) {
    low = r.declared.field_offset;
    high = field_end;
  } else {
    while (low < high && data[low] == c.data[low]) ++low;
    while (high > low && data[high - 1] == c.data[high - 1]) --high;
    if (r.declared.field_length && r.declared.field_offset < data.size()) {
      low = std::min(low, r.declared.field_offset);
      high = std::max(high, field_end);
    }
  }
  // The entries of runs no longer kept go; those of runs begun after this
  // one (by other processes) stay.
  std::erase_if(entries, [&r](const rm_entry &e) {
    return e.run <= r.id && !std::binary_search(r.kept.begin(), r.kept.end(), e.run);
  });
  uint32_t write = 0;
  // The version must equal the stamp of this run's last write; an entry that is merely last does
  // not prove that nothing else changed the record since.
  if (!entries.empty() && entries.back().run == r.id &&
      c.version == rm_run_stamp(r.key, c.position, entries.back().write)) {
    // This run changed the record last: one entry holds both changes.
    const rm_entry last = entries.back();
    entries.pop_back();
    low = std::min(low, last.offset);
    high = std::max(high, last.offset + last.before.size());
    // The current bytes already hold the run's earlier change, so its old bytes are put back over
    // them. From "abcdef" changed to "aXYdef" and now to "aXYdZf", the range is 1 to 5, before is
    // "bcde" and after is "XYdZ".
    before.assign(c.data, low, high - low)
        .replace(last.offset - low, last.before.size(), last.before);
    write = last.write + 1;
    // The record was counted when its first entry was committed.
    r.new_entry = false;
  } else {
    before.assign(c.data, low, high - low);
    // Goes past every write number this run still has in the history, so that the new stamp is not
    // reckoned from one already used here.
    for (const rm_entry &e : entries)
      if (e.run == r.id) write = std::max(write, e.write + 1);
  }
  after.assign(data.substr(low, high - low));
  history->clear();
  for (const rm_entry &e : entries) rm_put_entry(*history, e);
  // The run's own entry goes last, where its next change to this record looks for it.
  rm_put_entry(*history, rm_entry{r.id, write, low, before, after});
  *stamp = rm_run_stamp(r.key, c.position, write);
}

// Call only after the commit: it turns a row under way into a begun run and counts the record
// unless the change was merged into an existing entry.
void rm_run_change_committed(rm_connection &conn) {
  rm_run_state &r = *conn.run;
  if (r.beginning) r.begun = true;
  r.beginning = false;
  if (r.new_entry) ++r.changed;
}

void rm_note_run_end(rm_connection &conn) {
  // A run that committed no change has no row to end.
  if (!conn.run || !conn.run->begun || conn.readonly || conn.in_transaction) return;
  const rm_run_state &r = *conn.run;
  try {
    rm_write_scope scope(conn);
    sql_statement end(conn.db,
                      "UPDATE rm_run SET ended = ?2, changed = ?3, left_alone = ?4 WHERE id = ?1");
    end.bind(1, r.id).bind(2, static_cast<int64_t>(std::time(nullptr))).bind(3, r.changed);
    if (r.left_alone >= 0)
      end.bind(4, r.left_alone);
    else
      end.bind_null(4);
    end.step();
    scope.commit();
  } catch (...) {
    // The run stays one that stopped before its end: its changes are recorded all the same.
  }
}

void rm_read_run_rows(rm_connection &conn, std::vector<rm_run_info> *runs) {
  runs->clear();
  if (conn.schema < 3) return;
  sql_statement s(conn.db, (std::string(RUN_COLUMNS) + "ORDER BY id DESC").c_str());
  while (s.step()) {
    if (run_row_fault(s)) throw rm_error{RM_IO_ERROR};
    rm_run_info run;
    run.id = s.integer(0);
    run.began = s.integer(2);
    run.ended = s.is_null(3) ? 0 : s.integer(3);
    // -1 stands for no count noted, since 0 could be a real count.
    run.changed = s.is_null(4) ? -1 : s.integer(4);
    run.left_alone = s.is_null(5) ? -1 : s.integer(5);
    run.undoes = s.is_null(6) ? 0 : s.integer(6);
    run.recorded = s.integer(1) != 0;
    run.program = s.blob(7);
    // Each argument ends at a NUL, so an empty one survives: "in", NUL, NUL gives "in" and "".
    for (std::string_view a = s.blob(8); !a.empty();) {
      const size_t end = a.find('\0');
      run.arguments.emplace_back(a.substr(0, end));
      a.remove_prefix(end + 1);
    }
    run.file = s.blob(9);
    runs->push_back(std::move(run));
  }
}

void rm_changes_of(rm_connection &conn, const rm_cursor &c, int64_t run, rm_record_changes *out) {
  if (!c.has_current) throw rm_error{RM_INVALID_POSITIONING};
  parse_history(c);
  out->changes.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    rm_change &change = out->changes[i];
    change.run = entries[i].run;
    change.offset = entries[i].offset;
    change.before.assign(entries[i].before);
    change.after.assign(entries[i].after);
  }
  out->standing = -1;
  static std::vector<bool> stands;
  rm_standing_entries(entries, c.position, c.version, c.data, lookup_for(conn), scratch, stands);
  for (size_t i = 0; i < entries.size(); ++i) out->changes[i].stands = stands[i];
  if (entries.empty()) return;
  const int64_t asked = run ? run : entries.back().run;
  // Only the latest entry of the run asked for (the last entry's run when `run` is 0) decides: if
  // it does not stand, `standing` stays -1 even when an older entry of that run does.
  for (size_t i = entries.size(); i-- > 0;)
    if (entries[i].run == asked) {
      if (stands[i] && (run || i == entries.size() - 1)) out->standing = static_cast<int>(i);
      break;
    }
}

void rm_count_run_changes(rm_connection &conn, const std::vector<int64_t> &runs,
                          std::vector<int64_t> *counts) {
  counts->assign(runs.size(), 0);
  if (conn.schema < 3 || runs.empty()) return;
  // Reads every record that has a history; the data comes along because its length is needed to
  // parse the entries.
  sql_statement s(conn.db, "SELECT history, data FROM rm_record WHERE history IS NOT NULL");
  std::vector<rm_entry> found;
  while (s.step()) {
    if (s.type(0) != SQLITE_BLOB || s.type(1) != SQLITE_BLOB ||
        !rm_parse_history(s.blob(0), s.blob(1).size(), found))
      throw rm_error{RM_IO_ERROR};
    // A record counts once for a run, however many entries of that run it holds.
    for (size_t i = 0; i < runs.size(); ++i)
      if (std::any_of(found.begin(), found.end(),
                      [&](const rm_entry &e) { return e.run == runs[i]; }))
        ++(*counts)[i];
  }
}

// Unlike `rm_read_run_rows`, goes on after a damaged row, and reports the first fault found in
// each.
void rm_check_run_rows(rm_connection &conn, std::vector<std::string> *problems) {
  if (conn.schema < 3) return;
  sql_statement s(conn.db, (std::string(RUN_COLUMNS) + "ORDER BY id").c_str());
  while (s.step())
    if (const char *fault = run_row_fault(s))
      problems->push_back("run " + std::to_string(s.integer(0)) + ": " + fault);
}
