// The way back from a damaged record file: every record that can still be
// read, found below the requests, which stop at the first damage they meet.
//
// The salvage reads in one read transaction (begun anew where SQLite ends it
// at damage). With a key, it first walks that key's index, and saves each
// record an entry leads to when the record's key is the entry's; then it
// walks the records in position order and saves every one not saved yet. A damaged page of the
// records' table makes the walk go on at the next position it can reach, and the positions the
// indexes name in between are read one by one. What it has saved, and the values that keys without
// duplicates have taken, it keeps in a private temporary database of its own (in memory, spilled to
// a temporary file when large), so that a file of millions of records needs no more memory than a
// small one.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "recman/recman.h"
#include "recman/status.h"
#include "recman/store.h"

namespace {

constexpr int64_t LAST_POSITION = 0xFFFFFFFFll;  // the largest position a record can have

// Raised when a callback asked the salvage to end.
struct salvage_ended {};

// Raised when the salvage's own bookkeeping fails (its temporary database):
// no damage of the file, and the end of the salvage.
struct bookkeeping_failed {
  int16_t status;
};

// The salvage's bookkeeping: the positions it has saved or named, and, for
// each key that allows no duplicates, the values the saved records hold.
struct bookkeeping {
  sqlite3 *db = nullptr;
  sql_statement mark, marked, take, holder;

  bookkeeping() {
    // An empty name: a private temporary database, deleted when closed.
    if (sqlite3_open_v2("", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
      throw bookkeeping_failed{RM_OUT_OF_MEMORY};
    }
    try {
      prepare();
    } catch (const rm_error &e) {
      close();
      throw bookkeeping_failed{e.status};
    }
  }

  void prepare() {
    sql_exec(db,
             "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
             "CREATE TABLE handled(position INTEGER PRIMARY KEY);"
             "CREATE TABLE taken(key_no INTEGER, value BLOB, position INTEGER,"
             "  PRIMARY KEY (key_no, value)) WITHOUT ROWID;"
             "BEGIN");
    mark.prepare(db, "INSERT OR IGNORE INTO handled VALUES (?1)");
    marked.prepare(db, "SELECT 1 FROM handled WHERE position = ?1");
    take.prepare(db, "INSERT INTO taken VALUES (?1, ?2, ?3)");
    holder.prepare(db, "SELECT position FROM taken WHERE key_no = ?1 AND value = ?2");
  }

  ~bookkeeping() { close(); }
  bookkeeping(const bookkeeping &) = delete;
  bookkeeping &operator=(const bookkeeping &) = delete;

  void handle(int64_t position) {
    guarded([&] { mark.bind(1, position).run(); });
  }
  bool handled(int64_t position) {
    const sql_reset guard(marked);
    bool found = false;
    guarded([&] { found = marked.bind(1, position).step(); });
    return found;
  }
  // The position of the saved record that holds this value of key k, or 0.
  int64_t holder_of(size_t k, const std::string &value) {
    const sql_reset guard(holder);
    int64_t position = 0;
    guarded([&] {
      holder.bind(1, static_cast<int64_t>(k)).bind(2, value);
      if (holder.step()) position = holder.integer(0);
    });
    return position;
  }
  void take_value(size_t k, const std::string &value, int64_t position) {
    guarded([&] { take.bind(1, static_cast<int64_t>(k)).bind(2, value).bind(3, position).run(); });
  }

 private:
  void close() {
    for (sql_statement *s : {&mark, &marked, &take, &holder}) s->finalize();
    sqlite3_close(db);
    db = nullptr;
  }

  template <typename F>
  static void guarded(F &&work) {
    try {
      work();
    } catch (const rm_error &e) {
      throw bookkeeping_failed{e.status};
    }
  }
};

class salvage {
 public:
  salvage(rm_connection &c, const std::function<bool(std::string_view)> &saved,
          const std::function<bool(const rm_salvage_note &)> &noted, rm_progress progress)
      : c_(c), saved_(saved), noted_(noted), progress_(progress) {}

  void run(int key_number) {
    try {
      total_ = static_cast<uint64_t>(rm_read_counters(c_).records);
    } catch (const rm_error &e) {
      if (e.status == RM_OUT_OF_MEMORY) throw;
      total_ = 0;  // the count is damaged: the meter shows no estimate
    }
    key_ = key_number;
    if (key_number >= 0) walk_index(static_cast<size_t>(key_number));
    read_orphans();
    walk_positions();
    name_orphans_before(std::numeric_limits<int64_t>::max());
  }

 private:
  rm_connection &c_;
  const std::function<bool(std::string_view)> &saved_;
  const std::function<bool(const rm_salvage_note &)> &noted_;
  rm_progress progress_;
  bookkeeping books_;
  int key_ = -1;
  uint64_t total_ = 0, done_ = 0;
  std::string value_;
  bool indexed_read_ = false;
  std::vector<std::pair<int64_t, int64_t>> indexed_, orphans_;
  size_t next_orphan_ = 0;

  void note(rm_salvage_kind kind, int64_t position, int64_t last, const std::string &why) {
    if (!noted_(rm_salvage_note{kind, position, last, why})) throw salvage_ended{};
  }
  void leave_out(int64_t position, const std::string &why) {
    books_.handle(position);
    note(SALVAGE_LEFT_OUT, position, position, why);
    tick();
  }
  void tick() {
    ++done_;
    if (progress_) progress_(done_, total_);
  }

  // Why the file could not give what was asked of it, in words.
  std::string unreadable() const {
    const int cause = rm_last_os_error();
    return std::string("cannot be read: ") + (cause ? std::strerror(cause) : sqlite3_errmsg(c_.db));
  }

  // Damage met while reading is a part of the file that cannot be given;
  // memory that runs out is no damage, and ends the salvage. SQLite may end
  // the read transaction at damage: the reading goes on in a new one. (Take
  // the words of the damage, unreadable(), before.)
  void unless_damage(const rm_error &e) {
    if (e.status == RM_OUT_OF_MEMORY) throw e;
    if (sqlite3_get_autocommit(c_.db)) sql_exec(c_.db, "BEGIN");
  }

  // Saves the record of the row that `s` holds (columns position, version,
  // sequences, data) unless its data cannot be used or it would repeat the
  // value of a key without duplicates; `out_of_order` when a key's order was
  // asked for and its index did not lead to it.
  void offer(const sql_statement &s, bool out_of_order) {
    rm_row row{};
    const char *fault = rm_row_fault(c_, s, 0, &row);
    const int64_t position = s.integer(0);
    if (fault) {
      if (const char *data_fault = rm_data_fault(c_, s, 3))
        return leave_out(position, data_words(s, data_fault));
      row.data = s.blob(3);
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(row.data.data());
    for (size_t k = 0; k < c_.layout.keys.size(); ++k) {
      const rm_key &key = c_.layout.keys[k];
      if (key.duplicates) continue;
      rm_record_key(key, bytes, value_);
      if (const int64_t before = books_.holder_of(k, value_))
        return leave_out(position, "its key " + std::to_string(k) +
                                       " value is that of the record at position " +
                                       std::to_string(before) + ", and key " + std::to_string(k) +
                                       " allows no duplicates");
    }
    for (size_t k = 0; k < c_.layout.keys.size(); ++k) {
      if (c_.layout.keys[k].duplicates) continue;
      rm_record_key(c_.layout.keys[k], bytes, value_);
      books_.take_value(k, value_, position);
    }
    books_.handle(position);
    if (!saved_(row.data)) throw salvage_ended{};
    if (fault) note(SALVAGE_BOOKKEEPING, position, position, fault);
    if (out_of_order)
      note(SALVAGE_OUT_OF_ORDER, position, position,
           "key " + std::to_string(key_) + "'s index does not lead to it");
    tick();
  }

  std::string data_words(const sql_statement &s, const char *fault) const {
    if (s.type(3) != SQLITE_BLOB) return fault;
    const std::string wanted = c_.layout.variable
                                   ? std::to_string(c_.layout.record_length) + " bytes or more"
                                   : std::to_string(c_.layout.record_length) + " bytes";
    return std::string(fault) + " (" + std::to_string(s.blob(3).size()) +
           " bytes; the file's records have " + wanted + ")";
  }

  // Reads the record at one position and offers it; true when there is a
  // row there, false when there is none. A row that cannot be read is left out.
  bool offer_position(int64_t position, bool out_of_order) {
    sql_statement &get = c_.get_record;
    const sql_reset guard(get);
    get.bind(1, position);
    try {
      if (!get.step()) return false;
    } catch (const rm_error &e) {
      const std::string why = unreadable();
      unless_damage(e);
      leave_out(position, why);
      return true;
    }
    offer(get, out_of_order);
    return true;
  }

  // Key k's index in its order, as far as it can be read: each entry that
  // leads to a record whose key is the entry's saves that record.
  void walk_index(size_t k) {
    const rm_key &key = c_.layout.keys[k];
    sql_statement entries(c_.db,
                          "SELECT value, sequence, position FROM rm_index WHERE key_no = ?1 "
                          "ORDER BY value, sequence");
    sql_statement &get = c_.get_record;
    std::string value;
    try {
      entries.bind(1, static_cast<int64_t>(k));
      while (entries.step()) {
        const int64_t position = entries.integer(2);
        if (books_.handled(position)) continue;
        const sql_reset guard(get);
        get.bind(1, position);
        bool found = false;
        try {
          found = get.step();
        } catch (const rm_error &e) {
          const std::string why = unreadable();
          unless_damage(e);
          leave_out(position, why);
          continue;
        }
        if (!found) {
          leave_out(position, orphan_words(static_cast<int64_t>(k)));
          continue;
        }
        // Only a record whose key is the entry's is in the key's order here;
        // any other is saved in position order.
        rm_row row{};
        if (!rm_data_fault(c_, get, 3)) {
          rm_record_key(key, reinterpret_cast<const uint8_t *>(get.blob(3).data()), value);
          const bool same_sequence =
              !key.duplicates || (!rm_row_fault(c_, get, 0, &row) &&
                                  rm_sequence_of(row.sequences, k) == entries.integer(1));
          if (value != entries.blob(0) || !same_sequence) continue;
        }
        offer(get, false);
      }
    } catch (const rm_error &e) {
      // The index cannot be read further: what it would have led to comes
      // in position order.
      unless_damage(e);
    }
  }

  // Every record not saved yet, in position order; a part that cannot be
  // read is passed over to the next position that can.
  void walk_positions() {
    sql_statement rows(c_.db,
                       "SELECT position, version, sequences, data FROM rm_record "
                       "WHERE position >= ?1 ORDER BY position");
    int64_t from = std::numeric_limits<int64_t>::min();
    for (;;) {
      try {
        const sql_reset guard(rows);
        rows.bind(1, from);
        while (rows.step()) {
          const int64_t position = rows.integer(0);
          if (position == std::numeric_limits<int64_t>::max()) return offer_unless_done(rows);
          from = position + 1;
          offer_unless_done(rows);
        }
        return;
      } catch (const rm_error &e) {
        const std::string why = unreadable();
        unless_damage(e);
        const int64_t resume = next_readable(from);
        pass_over(from, resume, why);
        if (resume > LAST_POSITION) return;
        from = resume;
      }
    }
  }

  void offer_unless_done(const sql_statement &rows) {
    name_orphans_before(rows.integer(0));
    if (!books_.handled(rows.integer(0))) offer(rows, key_ >= 0);
  }

  // Whether a walk of the records can start at `position`.
  bool readable_from(int64_t position) {
    sql_statement probe(c_.db, "SELECT position FROM rm_record WHERE position >= ?1 LIMIT 1");
    probe.bind(1, position);
    try {
      probe.step();
      return true;
    } catch (const rm_error &e) {
      unless_damage(e);
      return false;
    }
  }

  // The first position after `from` at which a walk can go on: found by
  // steps that double, then halved back; past LAST_POSITION when none.
  int64_t next_readable(int64_t from) {
    const int64_t start = from < 1 ? 1 : from;
    int64_t bad = start, step = 1;
    while (start + step <= LAST_POSITION && !readable_from(start + step)) {
      bad = start + step;
      step *= 2;
    }
    if (start + step > LAST_POSITION) return LAST_POSITION + 1;
    int64_t good = start + step;
    while (good - bad > 1) {
      const int64_t middle = bad + (good - bad) / 2;
      if (readable_from(middle))
        good = middle;
      else
        bad = middle;
    }
    return good;
  }

  static std::string orphan_words(int64_t key_number) {
    return "key " + std::to_string(key_number) + "'s index names it, but no record is stored there";
  }

  // The positions from `from` to before `resume` could not be walked: every
  // one of them that an index names is read alone, and the part is named.
  void pass_over(int64_t from, int64_t resume, const std::string &why) {
    const int64_t first = from < 1 ? 1 : from, last = resume - 1;
    name_orphans_before(first);
    const std::vector<std::pair<int64_t, int64_t>> &named = indexed_positions();
    for (auto p = std::lower_bound(named.begin(), named.end(), std::make_pair(first, int64_t{0}));
         p != named.end() && p->first <= last; ++p)
      if (!books_.handled(p->first) && !offer_position(p->first, key_ >= 0))
        leave_out(p->first, orphan_words(p->second));
    note(SALVAGE_LEFT_OUT, first, last,
         why + "; a record there that no index names is lost with it");
  }

  // Every position that an index names, in order, each with the first key
  // that names it, as far as the indexes can be read; read once, at the
  // first part of the file that cannot be walked.
  const std::vector<std::pair<int64_t, int64_t>> &indexed_positions() {
    if (indexed_read_) return indexed_;
    indexed_read_ = true;
    try {
      sql_statement positions(c_.db, "SELECT position, key_no FROM rm_index");
      while (positions.step()) indexed_.emplace_back(positions.integer(0), positions.integer(1));
    } catch (const rm_error &e) {
      unless_damage(e);
    }
    std::sort(indexed_.begin(), indexed_.end());
    indexed_.erase(std::unique(indexed_.begin(), indexed_.end(),
                               [](const auto &a, const auto &b) { return a.first == b.first; }),
                   indexed_.end());
    return indexed_;
  }

  // The positions an index names where no record is stored, in order, each
  // with the first key that names it: the records they stood for are lost.
  void read_orphans() {
    try {
      sql_statement orphans(c_.db,
                            "SELECT i.position, min(i.key_no) FROM rm_index AS i LEFT JOIN "
                            "rm_record AS r ON r.position = i.position WHERE r.position IS NULL "
                            "GROUP BY i.position ORDER BY i.position");
      while (orphans.step()) orphans_.emplace_back(orphans.integer(0), orphans.integer(1));
    } catch (const rm_error &e) {
      unless_damage(e);  // the parts that cannot be read are named on the walk
    }
  }

  // Names the positions without a record before `position`, in order.
  void name_orphans_before(int64_t position) {
    for (; next_orphan_ < orphans_.size() && orphans_[next_orphan_].first < position;
         ++next_orphan_) {
      const auto &[at, key_number] = orphans_[next_orphan_];
      if (!books_.handled(at)) leave_out(at, orphan_words(key_number));
    }
  }
};

}  // namespace

int rm_salvage_file(const char *name, int key_number,
                    const std::function<bool(std::string_view record)> &saved,
                    const std::function<bool(const rm_salvage_note &)> &noted,
                    rm_progress progress) {
  rm_note_os_error(0);
  try {
    std::unique_ptr<rm_connection> c = rm_connect(name, true, false);
    if (key_number < -1 || key_number >= static_cast<int>(c->layout.keys.size()))
      return RM_INVALID_KEY_NUMBER;
    sql_exec(c->db, "BEGIN");  // one consistent view of the whole file
    salvage s(*c, saved, noted, progress);
    try {
      s.run(key_number);
    } catch (const salvage_ended &) {
    }
    // A read has nothing to keep, and a commit after damage may fail.
    if (!sqlite3_get_autocommit(c->db)) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return 0;
  } catch (const rm_error &e) {
    return e.status;
  } catch (const bookkeeping_failed &e) {
    return e.status;
  }
}
