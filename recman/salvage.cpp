// The way back from a damaged record file: every record that can still be
// read, found below the requests, which stop at the first damage they meet.
//
// The salvage works on a private copy of the file (recman/private_copy.h)
// and reads the records from the copy's pages itself (recman/page_scan.h),
// so that no damaged page of the records' tree keeps it from the pages
// below: first the tree of rm_record, from its root; where that tree is
// damaged above its leaves, also every table page that neither another tree
// of the file nor its freelist claims, taken by the shape of its cells. Each
// cell that reads as a row of rm_record goes into the bookkeeping, with its
// position, its page and the value of the key the records are walked by.
//
// Then, with a key, it walks that key's index (SQLite's, on the copy) and
// saves the record each entry leads to: the one at the entry's position
// whose key is the entry's, or else one elsewhere that holds the entry's
// value (a record moved); then it saves every record not saved yet in
// position order, and names on that walk each position an index names where
// no record was found, and each page whose records could not all be read
// (unless the indexes name all that it lost).
//
// What it keeps (the cells found, the positions handled, the values that
// keys without duplicates have taken) is its bookkeeping
// (recman/salvage_bookkeeping.h).

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "recman/connection.h"
#include "recman/identity.h"
#include "recman/page_scan.h"
#include "recman/private_copy.h"
#include "recman/recman.h"
#include "recman/salvage_bookkeeping.h"
#include "recman/schema.h"
#include "recman/snapshot.h"
#include "recman/sql.h"
#include "recman/status.h"
#include "recman/transaction.h"

namespace {

constexpr int64_t LAST_POSITION = 0xFFFFFFFFll;  // the largest position a record can have
// The largest payload a row of rm_record can have: a record of 65535 bytes
// and its version and sequences, with room to spare.
constexpr size_t MAX_PAYLOAD = size_t{1} << 17;
constexpr size_t RECORD_COLUMNS = 4;  // position (the rowid), version, sequences, data
constexpr size_t HISTORY_COLUMNS = 5;  // and a history (schema version 3), which is not saved

// What claims a page of the copy.
enum : uint8_t { OWNER_NONE, OWNER_RECORDS, OWNER_OTHER, OWNER_FREE };

// Raised when a callback asked the salvage to end.
struct salvage_ended {};

// A part of the records' tree that could not be read: a leaf page (its
// records, all or some, cannot be read) or a page above the leaves (the
// records below it are looked for by their shape).
struct damaged_part {
  int64_t low, high;  // the positions below it
  bool leaf;
  int64_t unread;  // a leaf's records that cannot be read; -1 when not known
  uint32_t page;
  std::string state;  // "holds only zeros", "cannot be read: Input/output error"...

  std::string where() const { return "page " + std::to_string(page) + " of the file"; }
};

class salvage {
 public:
  salvage(const rm_private_copy &copy, const std::function<bool(std::string_view)> &saved,
          const std::function<bool(const rm_salvage_note &)> &noted, rm_progress progress,
          rm_salvage_summary &summary)
      : copy_(copy), saved_(saved), noted_(noted), progress_(progress), summary_(summary) {
    view_.layout = copy.layout;
    for (const rm_key &k : copy.layout.keys) view_.has_duplicates |= k.duplicates;
  }

  void run(int key_number) {
    key_ = key_number;
    walk_key_ = key_number >= 0 ? static_cast<size_t>(key_number) : 0;
    summary_.counted = copy_.records;
    total_ = copy_.records > 0 ? static_cast<uint64_t>(copy_.records) : 0;
    entry_.prepare(
        copy_.db,
        "SELECT position FROM rm_index WHERE key_no = ?1 AND value = ?2 AND sequence = ?3");
    find_pages();
    scan_pages();
    tell_what_was_read_past();
    read_named_positions();
    if (key_number >= 0) walk_index(walk_key_);
    walk_positions();
  }

 private:
  const rm_private_copy &copy_;
  const std::function<bool(std::string_view)> &saved_;
  const std::function<bool(const rm_salvage_note &)> &noted_;
  rm_progress progress_;
  rm_salvage_summary &summary_;
  rm_connection view_;  // the copy's layout, for the store's checks of a row
  rm_salvage_bookkeeping books_;
  int key_ = -1;
  size_t walk_key_ = 0;
  uint64_t total_ = 0, done_ = 0;
  std::vector<uint8_t> owner_;
  rm_tree_map tree_;
  std::vector<damaged_part> parts_;
  std::map<uint32_t, std::string> damaged_pages_;  // a page taken whose cells are not all read
  sql_statement entry_;                            // a key's index entry on the copy: its position
  bool by_shape_ = false;
  uint32_t shape_pages_ = 0, shape_bad_cells_ = 0, passed_over_pages_ = 0;
  std::string value_, spill_;
  std::vector<rm_record_value> values_;

  void note(rm_salvage_kind kind, int64_t position, int64_t last, const std::string &why,
            int64_t count = 0, int os_error = 0) {
    if (!noted_(rm_salvage_note{kind, position, last, why, count, os_error})) throw salvage_ended{};
  }
  void notice(const std::string &why, int os_error = 0) {
    note(SALVAGE_NOTICE, 0, 0, why, 0, os_error);
  }
  // Names a record left out; a position is named once, and a second record
  // at a position already saved or named is named as such.
  void leave_out(int64_t position, const std::string &why) {
    const bool again = books_.handled(position);
    books_.handle(position);
    ++summary_.left_out;
    note(SALVAGE_LEFT_OUT, position, position,
         again ? "a second record at this position: " + why : why);
    tick();
  }
  void tick() {
    ++done_;
    if (progress_) progress_(done_, total_);
  }

  // What became of a page, in words: the disk's error when the copy could
  // not read it, else what the reading found.
  std::string page_state(uint32_t page, const std::string &found) const {
    for (const rm_unreadable_pages &u : copy_.unreadable)
      if (page >= u.first && page <= u.last)
        return std::string("cannot be read: ") + std::strerror(u.error);
    return found;
  }

  // The pages of the copy, each with what claims it: the tree of rm_record,
  // the other trees, the freelist. A page of the records' tree that cannot
  // be read is a damaged part: a leaf (at the depth of the leaves that can
  // be read) or a page above them, below which the records are looked for by
  // their shape.
  void find_pages() {
    const rm_page_image &image = copy_.image;
    owner_.assign(size_t{image.pages()} + 1, OWNER_NONE);
    if (image.lock_byte_page()) owner_[image.lock_byte_page()] = OWNER_OTHER;
    int64_t records_root = 0;
    std::vector<uint32_t> others;
    sql_statement roots(copy_.db, "SELECT name, rootpage FROM sqlite_schema WHERE rootpage > 0");
    while (roots.step()) {
      if (roots.type(1) != SQLITE_INTEGER || roots.integer(1) <= 0 ||
          roots.integer(1) > image.pages())
        continue;
      if (roots.blob(0) == "rm_record")
        records_root = roots.integer(1);
      else
        others.push_back(static_cast<uint32_t>(roots.integer(1)));
    }
    rm_walk_tree(image, 1, OWNER_OTHER, owner_, nullptr);  // the schema's own tree
    if (records_root > 0)
      rm_walk_tree(image, static_cast<uint32_t>(records_root), OWNER_RECORDS, owner_, &tree_);
    for (const uint32_t root : others) rm_walk_tree(image, root, OWNER_OTHER, owner_, nullptr);
    rm_walk_freelist(image, OWNER_FREE, owner_);

    int leaf_depth = 0;
    for (const rm_tree_leaf &l : tree_.leaves) leaf_depth = std::max(leaf_depth, l.depth);
    by_shape_ = records_root <= 0;
    for (const rm_tree_damage &d : tree_.damage) {
      const bool leaf = leaf_depth > 0 && d.depth == leaf_depth;
      by_shape_ = by_shape_ || !leaf;
      parts_.push_back({std::max<int64_t>(d.low, 1), std::min(d.high, LAST_POSITION), leaf, -1,
                        d.page, page_state(d.page, d.why)});
    }
  }

  // Reads the records' cells of every page taken: the leaves of the tree,
  // and, by shape, the pages nothing claims when the tree is damaged above
  // its leaves. A leaf with cells that cannot be read is a damaged part.
  void scan_pages() {
    const rm_page_image &image = copy_.image;
    for (const rm_tree_leaf &l : tree_.leaves) {
      rm_tree_page t;
      rm_read_tree_page(image, l.page, &t);
      const uint32_t bad = scan_page(l.page, true);
      if (!bad) continue;
      damaged_pages_[l.page] = "is damaged: " + std::to_string(bad) + " of its " +
                               std::to_string(t.cells) + " records cannot be read";
      parts_.push_back({std::max<int64_t>(l.low, 1), std::min(l.high, LAST_POSITION), true, bad,
                        l.page, damaged_pages_[l.page]});
    }
    for (uint32_t page = 2; page <= image.pages(); ++page) {
      rm_tree_page t;
      if (owner_[page] != OWNER_NONE || rm_read_tree_page(image, page, &t) ||
          t.type != PAGE_TABLE_LEAF)
        continue;
      uint32_t shaped = 0;
      const uint32_t bad = scan_page(page, by_shape_, &shaped);
      if (!shaped) continue;
      if (!by_shape_) {
        ++passed_over_pages_;
        continue;
      }
      ++shape_pages_, shape_bad_cells_ += bad;
      if (bad)
        damaged_pages_[page] = "is damaged: " + std::to_string(bad) + " of its " +
                               std::to_string(t.cells) + " records cannot be read";
    }
    std::sort(parts_.begin(), parts_.end(),
              [](const damaged_part &a, const damaged_part &b) { return a.low < b.low; });
  }

  // The cells of a table leaf page: each that reads as a row of the records'
  // table is kept when `take`; returns the number of the others.
  uint32_t scan_page(uint32_t page, bool take, uint32_t *shaped = nullptr) {
    rm_tree_page t;
    if (rm_read_tree_page(copy_.image, page, &t)) return 0;
    uint32_t bad = 0;
    for (uint16_t slot = 0; slot < t.cells; ++slot) {
      if (!load_cell(t, slot)) {
        ++bad;
        continue;
      }
      if (shaped) ++*shaped;
      if (take) keep_cell(page, slot);
    }
    return bad;
  }

  // Reads the cell at `slot` of a page into the row statement; false when it
  // is no row of the records' table (four values, the first the rowid's, or
  // five with a history).
  bool load_cell(const rm_tree_page &t, uint16_t slot) {
    int64_t rowid = 0;
    std::string_view payload;
    if (!rm_read_table_cell(copy_.image, t, slot, owner_, MAX_PAYLOAD, &rowid, &payload, spill_) ||
        !rm_read_record(payload, HISTORY_COLUMNS, values_) || values_.size() < RECORD_COLUMNS ||
        values_[0].kind != rm_record_value::NUL)
      return false;
    sql_statement &row = books_.row;
    row.reset();
    row.bind(1, rowid);
    for (int i = 1; i < static_cast<int>(RECORD_COLUMNS); ++i) {
      const rm_record_value &v = values_[static_cast<size_t>(i)];
      switch (v.kind) {
        case rm_record_value::NUL:
          row.bind_null(i + 1);
          break;
        case rm_record_value::INTEGER:
          row.bind(i + 1, v.integer);
          break;
        case rm_record_value::REAL:
          row.bind_real(i + 1, v.real);
          break;
        case rm_record_value::TEXT:
          row.bind_text(i + 1, v.bytes);
          break;
        case rm_record_value::BLOB:
          row.bind(i + 1, v.bytes);
          break;
      }
    }
    rm_salvage_bookkeeping::guarded([&] { row.step(); });
    return true;
  }

  bool load_cell(uint32_t page, uint16_t slot) {
    rm_tree_page t;
    return !rm_read_tree_page(copy_.image, page, &t) && load_cell(t, slot);
  }

  // Keeps the cell in the row statement: its position, its place, and,
  // when its data can be used, the value and duplicate sequence of the key
  // that the records are walked by.
  void keep_cell(uint32_t page, uint16_t slot) {
    const sql_statement &row = books_.row;
    sql_statement &add = books_.add_cell;
    const sql_reset guard(add);
    add.bind(1, row.integer(0)).bind(2, int64_t{page}).bind(3, int64_t{slot});
    const bool good = !rm_data_fault(view_, row, 3);
    if (good) {
      const rm_key &key = view_.layout.keys[walk_key_];
      rm_record_key(key, reinterpret_cast<const uint8_t *>(row.blob(3).data()), value_);
      add.bind(4, value_);
      const std::string_view sequences = row.blob(2);
      if (!key.duplicates)
        add.bind(5, int64_t{0});
      else if (row.type(2) == SQLITE_BLOB && sequences.size() == 8 * view_.layout.keys.size())
        add.bind(5, rm_sequence_of(sequences, walk_key_));
    }
    add.bind(6, int64_t{good});
    rm_salvage_bookkeeping::guarded([&] { add.run(); });
  }

  // Tells, before any record, what the salvage read past: damaged values
  // that no record needs, pages the disk could not give, a log cut short,
  // and the parts of the records' tree above its leaves that are damaged.
  void tell_what_was_read_past() {
    for (const std::string &damage : copy_.damaged_values)
      notice(damage + ", which no record needs: the salvage reads past it");
    if (copy_.records < 0) notice("its count of records is damaged, which no record needs");
    for (const rm_unreadable_pages &u : copy_.unreadable)
      notice((u.first == u.last
                  ? "page " + std::to_string(u.first)
                  : "pages " + std::to_string(u.first) + " to " + std::to_string(u.last)) +
                 " of the file cannot be read: " + std::strerror(u.error),
             u.error);
    if (copy_.log_unread_from >= 0) {
      summary_.certain = false;
      notice("its log cannot be read from byte " + std::to_string(copy_.log_unread_from) + ": " +
                 std::strerror(copy_.log_error) +
                 "; what was committed after that is not in the salvage",
             copy_.log_error);
    }
    for (const damaged_part &p : parts_)
      if (!p.leaf)
        note(SALVAGE_NOTICE, p.low, p.high,
             p.where() + ", in the records' tree, " + p.state +
                 ": the records below it are looked for by their shape");
    if (by_shape_) {
      summary_.certain = false;
      std::string words = std::to_string(shape_pages_) +
                          " pages that the records' tree does not reach were read by the shape "
                          "of their records";
      if (shape_bad_cells_)
        words += "; " + std::to_string(shape_bad_cells_) + " of their cells cannot be read";
      notice(words);
    }
    if (passed_over_pages_)
      notice(std::to_string(passed_over_pages_) +
             " pages of the file hold records that the records' tree, which is whole, does not "
             "reach; they are not saved");
  }

  // Every position that an index names, with the first key that names it
  // and the entry of the key the records are walked by, as far as the
  // indexes can be read.
  void read_named_positions() {
    const bool duplicates = view_.layout.keys[walk_key_].duplicates;
    try {
      sql_statement entries(copy_.db, "SELECT key_no, value, sequence, position FROM rm_index");
      while (entries.step()) {
        const int64_t position = entries.integer(3), k = entries.integer(0);
        rm_salvage_bookkeeping::guarded([&] {
          books_.name.bind(1, position).bind(2, k).run();
          if (k == static_cast<int64_t>(walk_key_))
            books_.name_value.bind(1, position)
                .bind(2, entries.blob(1))
                .bind(3, duplicates ? entries.integer(2) : 0)
                .run();
        });
      }
    } catch (const rm_error &e) {
      unless_damage(e);
    }
  }

  // Memory that runs out is no damage, and ends the salvage; any other
  // failure of a read of the copy is damage of the file.
  static void unless_damage(const rm_error &e) {
    if (e.status == RM_OUT_OF_MEMORY) throw e;
  }

  // Key k's index in its order, as far as it can be read: each entry saves
  // the record it leads to, at its position or, moved, elsewhere.
  void walk_index(size_t k) {
    const bool duplicates = view_.layout.keys[k].duplicates;
    try {
      sql_statement entries(copy_.db,
                            "SELECT value, sequence, position FROM rm_index WHERE key_no = ?1 "
                            "ORDER BY value, sequence");
      entries.bind(1, static_cast<int64_t>(k));
      while (entries.step()) {
        const std::string_view value = entries.blob(0);
        const int64_t sequence = duplicates ? entries.integer(1) : 0;
        rm_found_cell c{};
        if (rm_salvage_bookkeeping::find(
                books_.cell_at.bind(1, entries.integer(2)).bind(2, value).bind(3, sequence), &c) ||
            rm_salvage_bookkeeping::find(books_.cell_by.bind(1, value).bind(2, sequence), &c))
          offer_cell(c, false);
      }
    } catch (const rm_error &e) {
      // The index cannot be read further: what it would have led to comes
      // in position order.
      unless_damage(e);
    }
  }

  // Every record not saved yet, in position order, and on the way each
  // position an index names where no record was found, and each damaged
  // leaf whose records the indexes do not all name.
  void walk_positions() {
    sql_statement walk(books_.db,
                       "SELECT position, 0, id, page, slot, good, NULL, NULL, NULL FROM cells "
                       "WHERE NOT handled UNION ALL "
                       "SELECT position, 1, 0, 0, 0, 0, key_no, value, sequence FROM named AS n "
                       "WHERE NOT EXISTS (SELECT 1 FROM cells AS c WHERE c.position = n.position) "
                       "ORDER BY 1, 2, 6 DESC, 3");
    size_t next_part = 0;
    rm_salvage_bookkeeping::guarded([&] {
      while (walk.step()) {
        const int64_t position = walk.integer(0);
        for (; next_part < parts_.size() && parts_[next_part].low <= position; ++next_part)
          tell_part(parts_[next_part]);
        if (walk.integer(1) == 0)
          offer_cell({walk.integer(2), static_cast<uint32_t>(walk.integer(3)),
                      static_cast<uint16_t>(walk.integer(4))},
                     key_ >= 0);
        else
          name_orphan(position, walk.integer(6), walk);
      }
    });
    for (; next_part < parts_.size(); ++next_part) tell_part(parts_[next_part]);
  }

  // A damaged leaf, before the positions in it: named when it lost records
  // that no index names, or may have.
  void tell_part(const damaged_part &p) {
    if (!p.leaf) return;
    int64_t lost = -1;
    if (p.unread >= 0) {
      const int64_t named =
          rm_salvage_bookkeeping::first(books_.orphans_in.bind(1, p.low).bind(2, p.high), 0);
      lost = std::max<int64_t>(p.unread - named, 0);
      if (lost == 0) return;
      summary_.left_out += static_cast<uint64_t>(lost);
    } else {
      summary_.certain = false;
    }
    ++summary_.parts;
    note(SALVAGE_DAMAGED_PART, p.low, p.high, p.where() + " " + p.state, lost);
  }

  // The narrowest damaged part that holds `position`, or null.
  const damaged_part *part_of(int64_t position) const {
    const damaged_part *best = nullptr;
    for (const damaged_part &p : parts_)
      if (p.low <= position && position <= p.high &&
          (!best || p.high - p.low < best->high - best->low))
        best = &p;
    return best;
  }

  // A position an index names where no record was found: its record was
  // moved (a record elsewhere holds its entry of the walk's key), or lies on
  // a damaged page, or is gone.
  void name_orphan(int64_t position, int64_t key_number, const sql_statement &entry) {
    if (books_.handled(position)) return;
    if (entry.type(7) == SQLITE_BLOB) {
      const int64_t at = rm_salvage_bookkeeping::first(
          books_.stored_at.bind(1, entry.blob(7)).bind(2, entry.integer(8)), 0);
      if (at && at != position) {
        books_.handle(position);
        note(SALVAGE_NOTICE, position, position,
             "key " + std::to_string(walk_key_) + "'s index names it, but its record is stored " +
                 "at position " + std::to_string(at));
        return;
      }
    }
    std::string why =
        "key " + std::to_string(key_number) + "'s index names it, but no record is stored there";
    if (const damaged_part *p = part_of(position))
      why = p->leaf ? "it lies on " + p->where() + ", which " + p->state
                    : "not found: " + p->where() + ", above it in the records' tree, " + p->state +
                          ", and no page read by the shape of its records holds it";
    leave_out(position, why);
  }

  // Saves the record of a cell unless its data cannot be used or it would
  // repeat the value of a key without duplicates; `out_of_order` when a
  // key's order was asked for and its index did not lead to it.
  void offer_cell(const rm_found_cell &c, bool out_of_order) {
    rm_salvage_bookkeeping::guarded([&] { books_.handle_cell.bind(1, c.id).run(); });
    if (!load_cell(c.page, c.slot)) return;  // read once already: the copy does not change
    const sql_statement &s = books_.row;
    rm_row row{};
    const char *fault = rm_row_fault(view_, s, 0, &row);
    const int64_t position = s.integer(0);
    if (fault) {
      if (const char *data_fault = rm_data_fault(view_, s, 3))
        return leave_out(position, data_words(s, data_fault));
      row.data = s.blob(3);
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(row.data.data());
    const std::vector<rm_key> &keys = view_.layout.keys;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].duplicates) continue;
      rm_record_key(keys[k], bytes, value_);
      if (const int64_t before = books_.holder_of(k, value_))
        return leave_out(position, "its key " + std::to_string(k) +
                                       " value is that of the record at position " +
                                       std::to_string(before) + ", and key " + std::to_string(k) +
                                       " allows no duplicates");
    }
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].duplicates) continue;
      rm_record_key(keys[k], bytes, value_);
      books_.take_value(k, value_, position);
    }
    books_.handle(position);
    if (!saved_(row.data)) throw salvage_ended{};
    ++summary_.saved;
    if (fault) note(SALVAGE_BOOKKEEPING, position, position, fault);
    doubt(c.page, row, !fault, out_of_order);
    if (out_of_order) {
      ++summary_.out_of_order;
      note(SALVAGE_OUT_OF_ORDER, position, position,
           "key " + std::to_string(key_) + "'s index does not lead to it");
    }
    tick();
  }

  // Tells of a record saved whose bytes may be damaged: it lies on a page
  // whose other records cannot all be read, or an index does not hold one of
  // its key values (an index that names it elsewhere is its bookkeeping).
  // The key of an order that did not lead to it is told already, and the
  // duplicate sequences of a row whose bookkeeping is damaged are not looked at.
  void doubt(uint32_t page, const rm_row &row, bool sequences_whole, bool out_of_order) {
    const auto damaged = damaged_pages_.find(page);
    std::string why;
    if (damaged != damaged_pages_.end())
      why = "it lies on page " + std::to_string(page) + " of the file, which " + damaged->second;
    const std::vector<rm_key> &keys = view_.layout.keys;
    for (size_t k = 0; k < keys.size(); ++k) {
      if ((out_of_order && static_cast<int>(k) == key_) || (keys[k].duplicates && !sequences_whole))
        continue;
      rm_record_key(keys[k], reinterpret_cast<const uint8_t *>(row.data.data()), value_);
      const int64_t at =
          indexed_at(k, value_, keys[k].duplicates ? rm_sequence_of(row.sequences, k) : 0);
      const std::string key = "key " + std::to_string(k);
      if (at > 0 && at != row.position)
        note(SALVAGE_BOOKKEEPING, row.position, row.position,
             key + "'s index names it at position " + std::to_string(at));
      else if (at == 0 && why.empty())
        why = "its " + key + " value is not in " + key +
              "'s index, so its bytes or the index are damaged";
    }
    if (!why.empty()) note(SALVAGE_DOUBTFUL, row.position, row.position, why);
  }

  // The position that key k's index gives to an entry, 0 for none, -1 when
  // the index cannot be read there.
  int64_t indexed_at(size_t k, const std::string &value, int64_t sequence) {
    try {
      const sql_reset guard(entry_);
      entry_.bind(1, static_cast<int64_t>(k)).bind(2, value).bind(3, sequence);
      return entry_.step() ? entry_.integer(0) : 0;
    } catch (const rm_error &e) {
      unless_damage(e);
      return -1;
    }
  }

  std::string data_words(const sql_statement &s, const char *fault) const {
    if (s.type(3) != SQLITE_BLOB) return fault;
    const rm_layout &layout = view_.layout;
    const std::string wanted = layout.variable
                                   ? std::to_string(layout.record_length) + " bytes or more"
                                   : std::to_string(layout.record_length) + " bytes";
    return std::string(fault) + " (" + std::to_string(s.blob(3).size()) +
           " bytes; the file's records have " + wanted + ")";
  }
};

}  // namespace

int rm_salvage_file(const char *name, int key_number,
                    const std::function<bool(std::string_view record)> &saved,
                    const std::function<bool(const rm_salvage_note &)> &noted, rm_progress progress,
                    rm_salvage_summary *summary) {
  rm_note_os_error(0);
  rm_salvage_summary mine;
  rm_salvage_summary &out = summary ? *summary : mine;
  out = rm_salvage_summary{};
  rm_private_copy copy;
  try {
    copy.make(name);
  } catch (const rm_error &e) {
    if (copy.temporary_failed) out.temporary_folder = copy.temporary_folder;
    return e.status;
  }
  if (key_number < -1 || key_number >= static_cast<int>(copy.layout.keys.size()))
    return RM_INVALID_KEY_NUMBER;
  try {
    salvage s(copy, saved, noted, progress, out);
    try {
      s.run(key_number);
    } catch (const salvage_ended &) {
    }
    return 0;
  } catch (const rm_error &e) {
    return e.status;
  } catch (const rm_bookkeeping_failed &e) {
    return e.status;
  }
}
