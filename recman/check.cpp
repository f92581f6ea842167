// The file checker behind "rmutil check".
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <string>

#include "recman/connection.h"
#include "recman/identity.h"
#include "recman/recman.h"
#include "recman/runs.h"
#include "recman/salvage_map.h"
#include "recman/schema.h"
#include "recman/snapshot.h"
#include "recman/sql.h"
#include "recman/status.h"
#include "recman/transaction.h"

namespace {

// Checks a record file and gathers what is wrong with it as lines of text. A file that cannot be
// opened because it is damaged has its problems taken from a trial salvage. Any other file first
// goes through SQLite's integrity check, and only when that finds nothing are the records, the
// index and the stored counts compared with each other inside one transaction. The comparison runs
// both ways, from records to index entries and back, because either side can hold something the
// other lacks. Problems found still give status 0; another status means the check itself could not
// be done.
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: E9h in a signed char would be negative and index in front of the
  // digits, while here it gives 14 and 9, so "e9".
  for (unsigned char c : bytes.substr(0, 16)) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return bytes.size() > 16 ? out + "..." : out;
}

// SQLite's virtual machine steps between two calls of its progress handler
// in the integrity check: many times a second, often enough for a meter.
constexpr int PAGES_PROGRESS_STEPS = 100000;

// The pointer is to the caller's rm_progress, which must outlive the registration. Returning
// anything but 0 would make SQLite interrupt the running check.
int tell_pages_progress(void *progress) {
  (*static_cast<rm_progress *>(progress))(0, 0);
  return 0;
}

// Where a salvage note is, for a problem: "record at position N: ", or the
// positions of a part of the file.
std::string place_of(const rm_salvage_note &note) {
  if (note.position <= 0) return {};
  if (note.position == note.last_position)
    return "record at position " + std::to_string(note.position) + ": ";
  return "positions " + std::to_string(note.position) + " to " +
         std::to_string(note.last_position) + ": ";
}

// The problems of a damaged record file that open refuses: what open
// refuses it for, then what a salvage of it meets, record by record.
int check_pages(const char *name, const std::string &damage,
                const std::function<void(const std::string &)> &problem) {
  rm_damaged_layout layout;
  // The layout's own list of damage is preferred; the caller's text serves when that list cannot
  // be read or is empty. Either way at least one problem is reported before the salvage starts.
  if (rm_read_damaged_layout(name, &layout) == 0 && !layout.damage.empty())
    for (const std::string &d : layout.damage)
      problem(d + ", and the record manager refuses to open the file for it");
  else
    problem("the record manager refuses to open the file: " + damage);
  rm_salvage_summary summary;
  // The salvage runs for its notes only: the function that takes the text accepts it and keeps
  // nothing.
  const int status = rm_salvage_file(
      name, -1, [](std::string_view) { return true; },
      [&](const rm_salvage_note &note) {
        switch (note.kind) {
          case SALVAGE_LEFT_OUT:
            problem(place_of(note) + "cannot be saved: " + note.why);
            break;
          case SALVAGE_DAMAGED_PART:
            problem(place_of(note) + note.why);
            break;
          case SALVAGE_LOST:
          case SALVAGE_BOOKKEEPING:
          case SALVAGE_DOUBTFUL:
            problem(place_of(note) + note.why);
            break;
          case SALVAGE_UNINDEXED:
            problem(place_of(note) + "missing from its index: " + note.why);
            break;
          // These two kinds are not counted as problems of the file.
          case SALVAGE_OUT_OF_ORDER:
          case SALVAGE_NOTICE:
            break;
        }
        return true;
      },
      nullptr, &summary);
  // Other failures of the salvage are not passed on, since the refusal to open is already
  // reported; running out of memory is, because the list may then be incomplete.
  return status == RM_OUT_OF_MEMORY ? status : 0;
}

}  // namespace

int rm_check_file(const char *name, std::vector<std::string> *problems, rm_progress progress) {
  problems->clear();
  rm_note_os_error(0);
  const auto problem = [&](const std::string &text) {
    // Further problems are dropped silently while the check runs on, so a badly damaged file
    // cannot grow the list through this function without limit.
    if (problems->size() < 100) problems->push_back(text);
  };
  std::unique_ptr<rm_connection> c;
  try {
    c = rm_connect_as_it_is(name, true, false);
  } catch (const rm_error &e) {
    std::string damage;
    // Only this status together with recognised damage leads to the trial salvage. Any other
    // failure to open goes back as a status, with the problem list empty.
    if (e.status != RM_NOT_A_RECORD_FILE || !rm_damaged_record_file(name, &damage)) return e.status;
    return check_pages(name, damage, problem);
  }
  try {
    {
      // SQLite's own check tells of its progress now and then, as no record yet.
      const struct progress_off {
        // Takes the handler off when the block ends, by an exception too. It is declared before
        // the statement, so it outlives it, and the record queries below then run without the 0, 0
        // reports.
        sqlite3 *db;
        ~progress_off() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
      } off{c->db};
      if (progress)
        sqlite3_progress_handler(c->db, PAGES_PROGRESS_STEPS, tell_pages_progress, &progress);
      sql_statement integrity(c->db, "PRAGMA integrity_check");
      while (integrity.step()) {
        const std::string line(integrity.blob(0));
        // A page the check could not get for want of memory (SQLite's error
        // code 7) is no fault of the file.
        if (line.find("error code=7") != std::string::npos) throw rm_error{RM_OUT_OF_MEMORY};
        if (line != "ok") problem("database: " + line);
      }
    }
    // Queries over a damaged database could give misleading results, so the record checks run only
    // when SQLite found nothing.
    if (!problems->empty()) return 0;

    sql_exec(c->db, "BEGIN");  // one consistent view of the whole file
    rm_counters counters{};
    try {
      counters = rm_read_counters(*c);
    } catch (const rm_error &) {
      problem("file counters missing or out of range");
      sql_exec(c->db, "COMMIT");
      return 0;
    }
    // Both next values are exclusive bounds: with next_position 8, a record at position 7 passes
    // and one at 8 is reported.
    const int64_t stored_count = counters.records, next_position = counters.next_position,
                  next_sequence = counters.next_sequence;

    const rm_layout &layout = c->layout;
    const size_t keys = layout.keys.size();
    const bool histories = c->schema >= 3;
    sql_statement records(c->db, histories ? "SELECT position, version, sequences, data, history "
                                             "FROM rm_record ORDER BY position"
                                           : "SELECT position, version, sequences, data FROM "
                                             "rm_record ORDER BY position");
    sql_statement entry(c->db,
                        "SELECT position FROM rm_index WHERE key_no = ?1 AND value = ?2 AND "
                        "sequence = ?3");
    std::string value;
    std::vector<uint8_t> raw;
    int64_t count = 0;
    std::vector<bool> unnamed(keys, false);  // a record that key's index does not name
    while (records.step()) {
      // Counted before the row is examined, so a faulty record still counts towards the stored
      // total.
      ++count;
      if (progress) progress(static_cast<uint64_t>(count), static_cast<uint64_t>(stored_count));
      const std::string where = "record at position " + std::to_string(records.integer(0));
      rm_row row{};
      // A faulty row is reported once and skipped, as no key values can be relied on from it.
      if (const char *fault = rm_row_fault(*c, records, 0, &row)) {
        problem(where + ": " + fault);
        continue;
      }
      if (row.position >= next_position) problem(where + ": position out of range");
      if (const char *fault = histories ? rm_history_fault(records, 4, row.data.size()) : nullptr)
        problem(where + ": " + fault);
      for (size_t k = 0; k < keys; ++k) {
        const rm_key &key = layout.keys[k];
        raw.resize(key.length);
        // The key is taken from the record as raw bytes, then encoded into the form compared with
        // the index. The raw bytes are kept for the message.
        rm_key_value(key, reinterpret_cast<const uint8_t *>(row.data.data()), raw.data());
        rm_encode_key(key, raw.data(), value);
        const int64_t sequence = rm_sequence_of(row.sequences, k);
        if (key.duplicates && sequence >= next_sequence)
          problem(where + ": key " + std::to_string(k) + " sequence out of range");
        // One statement serves all records and keys, and SQLite refuses new bindings on a
        // statement that was stepped and not reset.
        const sql_reset guard(entry);
        entry.bind(1, static_cast<int64_t>(k)).bind(2, value).bind(3, sequence);
        // An entry that exists but points elsewhere is as bad as none: for the record at position
        // 7, an entry naming 12 is reported too.
        if (!entry.step() || entry.integer(0) != row.position) {
          unnamed[k] = true;
          problem(where + ": key " + std::to_string(k) + " value " +
                  hex(std::string(raw.begin(), raw.end())) + " missing from its index");
        }
      }
    }
    // Where a key's index misses a record, its entries at that record's
    // position may name another account: one the file no longer holds.
    sql_statement named(c->db,
                        "SELECT i.value, i.sequence, i.position, r.data, r.sequences FROM rm_index "
                        "AS i JOIN rm_record AS r ON r.position = i.position WHERE i.key_no = ?1");
    for (size_t k = 0; k < keys; ++k) {
      // This second pass reads all entries of a key, so it is made only for keys that missed a
      // record above.
      if (!unnamed[k]) continue;
      const sql_reset guard(named);
      named.bind(1, static_cast<int64_t>(k));
      while (named.step()) {
        if (named.type(3) != SQLITE_BLOB || rm_data_fault(*c, named, 3)) continue;
        rm_record_key(layout.keys[k], reinterpret_cast<const uint8_t *>(named.blob(3).data()),
                      value);
        // A sequence tells equal values apart only where the key allows duplicates; for a unique
        // key the value alone decides.
        const int64_t sequence = layout.keys[k].duplicates ? rm_sequence_of(named.blob(4), k) : 0;
        if (value == named.blob(0) && (!layout.keys[k].duplicates || sequence == named.integer(1)))
          continue;
        problem("key " + std::to_string(k) + ": index entry " + rm_value_words(named.blob(0)) +
                " for position " + std::to_string(named.integer(2)) +
                " names another record than the one there (" + rm_value_words(value) +
                "): an account that is not in the file");
      }
    }
    sql_statement orphans(c->db,
                          "SELECT i.key_no, i.position FROM rm_index AS i LEFT JOIN rm_record AS r "
                          "ON r.position = i.position WHERE r.position IS NULL LIMIT 100");
    while (orphans.step())
      problem("key " + std::to_string(orphans.integer(0)) + ": index entry for position " +
              std::to_string(orphans.integer(1)) + " without its record");
    // Rows of key numbers the file does not have belong to no key: no record
    // accounts for them.
    sql_statement strays(c->db,
                         "SELECT key_no, count(*) FROM rm_index WHERE NOT (typeof(key_no) = "
                         "'integer' AND key_no BETWEEN 0 AND ?1 - 1) GROUP BY key_no LIMIT 100");
    // With 3 keys the range is 0 to 2. The type test is needed as well, because SQLite can hold
    // other types in a column, and 1.5 would pass the range alone.
    strays.bind(1, static_cast<int64_t>(keys));
    while (strays.step()) {
      std::string which = "key ";
      if (strays.type(0) == SQLITE_INTEGER) {
        which += std::to_string(strays.integer(0));
      } else {
        // Quotes keep a text key number '1' distinct from the integer 1 in the message.
        which += '\'';
        which += strays.blob(0);
        which += '\'';
      }
      problem(which + ": " + std::to_string(strays.integer(1)) +
              " index entries of a key the file does not have");
    }
    // This call adds to the list directly, so the limit of 100 above is not applied to it here.
    rm_check_run_rows(*c, problems);
    if (count != stored_count)
      problem("record count " + std::to_string(stored_count) + " stored, " + std::to_string(count) +
              " found");
    sql_statement entries(c->db, "SELECT count(*) FROM rm_index WHERE key_no = ?1");
    sql_statement distinct(c->db, "SELECT count(DISTINCT value) FROM rm_index WHERE key_no = ?1");
    sql_statement stored_distinct(c->db, "SELECT distinct_count FROM rm_key WHERE key_no = ?1");
    for (size_t k = 0; k < keys; ++k) {
      const std::string which = "key " + std::to_string(k);
      {
        const sql_reset guard(entries);
        entries.bind(1, static_cast<int64_t>(k));
        entries.step();
        // Each key needs one entry per record. A surplus entry at an existing position may show
        // only here, since the lookups above ask just whether the right entry exists.
        if (entries.integer(0) != count)
          problem(which + ": " + std::to_string(entries.integer(0)) + " index entries for " +
                  std::to_string(count) + " records");
      }
      const sql_reset g1(distinct);
      distinct.bind(1, static_cast<int64_t>(k));
      distinct.step();
      const int64_t values = distinct.integer(0);
      if (!layout.keys[k].duplicates) {
        // With 10 records a unique key must have 10 different values. The stored distinct count is
        // compared only for keys with duplicates.
        if (values != count) problem(which + ": unique key holds repeated values");
        continue;
      }
      const sql_reset g2(stored_distinct);
      stored_distinct.bind(1, static_cast<int64_t>(k));
      // A missing row for the key counts as a mismatch, and the column is then not read.
      if (!stored_distinct.step() || stored_distinct.integer(0) != values)
        problem(which + ": distinct value count does not match");
    }
    sql_exec(c->db, "COMMIT");
  } catch (const rm_error &e) {
    // Lack of memory says nothing about the file, so the partial list is discarded and the caller
    // gets the status instead.
    if (e.status == RM_OUT_OF_MEMORY) {
      problems->clear();
      return e.status;
    }
    // Any other error becomes one more problem beside those already found, and the result is still
    // 0.
    problem(std::string("cannot read the file (status ") + std::to_string(e.status) + ")");
  }
  return 0;
}
