// The way back from a damaged record file: every record that can still be
// read, found below the requests, which stop at the first damage they meet.
//
// The salvage works on a private copy of the file (recman/private_copy.h),
// whose pages it maps itself (recman/salvage_map.h): the records' cells and
// the index entries of every key, as far as the pages hold them.
//
// Then, position by position, it takes the record there (of two found at one
// position, the one on the records' tree, then the one the indexes name),
// and holds it against each key's entries at that position: an entry that
// names another value is an account lost; a record that some key's index
// does not name is found without its entry; a position that entries name and
// that holds no record is a record left out. Last it saves: with a key, in
// that key's order as far as its entries lead to the records, then the rest
// in position order; a record that would repeat a value of a key without
// duplicates is left out, so that what is saved loads.
//
// What it keeps is a few words per record and per index entry, in memory.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "recman/connection.h"
#include "recman/private_copy.h"
#include "recman/recman.h"
#include "recman/salvage_map.h"
#include "recman/schema.h"
#include "recman/sql.h"
#include "recman/status.h"

namespace {

constexpr int64_t LAST_POSITION = 0xFFFFFFFFll;

// Raised when a callback asked the salvage to end.
struct salvage_ended {};

// The record taken for a position.
struct chosen {
  int64_t position;
  uint32_t page;
  uint16_t slot;
  bool unnamed = false;  // some key's index does not name it at its position: see `odd`
  bool saved = false;
  bool left_out = false;
};

// What is odd about a record that some key's index does not name at its
// position (few records of a file: kept apart).
struct oddity {
  std::vector<uint16_t> missing;                       // those keys
  std::vector<std::pair<uint16_t, int64_t>> named_at;  // keys that name it at another position
  std::string disagrees;  // what the entries at its position name that it does not hold
};

// A position that index entries name and where no record was found.
struct orphan {
  int64_t position;
  size_t entry;          // the first entry that names it
  int64_t moved_to = 0;  // the position of the record its entries name, moved there
};

class salvage {
 public:
  salvage(const rm_private_copy &copy, rm_salvage_map &map,
          const std::function<bool(std::string_view)> &saved,
          const std::function<bool(const rm_salvage_note &)> &noted, rm_progress progress,
          rm_salvage_summary &summary)
      : copy_(copy),
        map_(map),
        layout_(map.layout),
        saved_(saved),
        noted_(noted),
        progress_(progress),
        summary_(summary) {
    for (const rm_key &k : layout_.keys) has_duplicates_ |= k.duplicates;
    use_index_ = map.layout_source != LAYOUT_OF_RECORDS;
  }

  void run(int key_number) {
    key_ = key_number;
    summary_.counted = map_.layout_source == LAYOUT_OF_FILE ? map_.records : -1;
    total_ = summary_.counted > 0 ? static_cast<uint64_t>(summary_.counted) : map_.cells.size();
    tell_what_was_read_past();
    sort_entries_by_position();
    choose_records();
    if (key_ >= 0) save_in_key_order();
    save_in_position_order();
  }

 private:
  const rm_private_copy &copy_;
  rm_salvage_map &map_;
  const rm_layout &layout_;
  const std::function<bool(std::string_view)> &saved_;
  const std::function<bool(const rm_salvage_note &)> &noted_;
  rm_progress progress_;
  rm_salvage_summary &summary_;
  bool has_duplicates_ = false, use_index_ = true;
  int key_ = -1;
  uint64_t total_ = 0, done_ = 0;
  std::vector<std::vector<uint32_t>> by_position_;  // per key: its entries in position order
  std::vector<chosen> chosen_;
  std::unordered_map<int64_t, oddity> odd_;  // by position
  std::vector<orphan> orphans_;
  std::vector<std::unordered_set<std::string>> unindexed_values_;  // per unique key
  // Per key: the value (and duplicate sequence) of each record that the key's
  // index does not name at its position, and that position: where an entry
  // that names no record may find its record moved.
  std::vector<std::unordered_map<std::string, int64_t>> unnamed_;
  std::vector<rm_record_value> values_;
  std::string spill_, value_;
  rm_tree_page page_{};

  void note(rm_salvage_kind kind, int64_t position, int64_t last, const std::string &why,
            int64_t count = 0, int os_error = 0) {
    if (!noted_(rm_salvage_note{kind, position, last, why, count, os_error})) throw salvage_ended{};
  }
  void notice(const std::string &why, int os_error = 0) {
    note(SALVAGE_NOTICE, 0, 0, why, 0, os_error);
  }
  void tick() {
    ++done_;
    if (progress_) progress_(done_, total_);
  }
  std::string key_words(size_t k) const { return "key " + std::to_string(k); }

  // What became of a page, in words: the disk's error when the copy could
  // not read it, else what the reading found.
  std::string page_state(uint32_t page, const std::string &found) const {
    for (const rm_unreadable_pages &u : copy_.unreadable)
      if (page >= u.first && page <= u.last)
        return std::string("cannot be read: ") + std::strerror(u.error);
    return found;
  }
  static std::string where(uint32_t page) {
    return "page " + std::to_string(page) + " of the file";
  }

  // Reads the row of a cell; false when it no longer reads (it did once).
  bool read_row(uint32_t page, uint16_t slot, bool in_tree, rm_record_row *row) {
    if (rm_read_tree_page(*map_.image, page, &page_)) return false;
    int64_t rowid = 0;
    std::string_view payload;
    return rm_read_table_cell(*map_.image, page_, slot, map_.owner, size_t{1} << 17, &rowid,
                              &payload, spill_) &&
           rm_read_record(payload, RM_MOST_COLUMNS, values_) &&
           rm_record_row_of(rowid, values_, in_tree, row);
  }

  // Why the record's data cannot be saved, or null.
  const char *data_fault(const rm_record_row &row) const {
    if (row.data.kind != rm_record_value::BLOB) return "data is not a byte string";
    const size_t n = row.data.bytes.size();
    if (layout_.variable ? n < layout_.record_length || n > 0xFFFF : n != layout_.record_length)
      return "length does not suit the file";
    return nullptr;
  }
  std::string data_words(const rm_record_row &row, const char *fault) const {
    if (row.data.kind != rm_record_value::BLOB) return fault;
    const std::string wanted = layout_.variable
                                   ? std::to_string(layout_.record_length) + " bytes or more"
                                   : std::to_string(layout_.record_length) + " bytes";
    return std::string(fault) + " (" + std::to_string(row.data.bytes.size()) +
           " bytes; the file's records have " + wanted + ")";
  }
  // What is wrong with the bookkeeping of a record whose data is whole (its
  // version's kind, its duplicate sequences, its position), or null: a load
  // makes all of it anew.
  const char *bookkeeping_fault(const rm_record_row &row) const {
    if (row.position < 1 || row.position > LAST_POSITION) return "position out of range";
    if (row.version.kind != rm_record_value::INTEGER) return "version is not a number";
    if (!has_duplicates_)
      return row.sequences.kind == rm_record_value::NUL ? nullptr : "stray sequence data";
    if (row.sequences.kind != rm_record_value::BLOB) return "duplicate sequence numbers missing";
    if (row.sequences.bytes.size() != 8 * layout_.keys.size())
      return "duplicate sequence numbers of the wrong length";
    for (size_t k = 0; k < layout_.keys.size(); ++k) {
      const int64_t s = rm_sequence_of(row.sequences.bytes, k);
      if (layout_.keys[k].duplicates ? s < 1 || s >= RM_MAX_SEQUENCE : s != 0)
        return "duplicate sequence number out of range";
    }
    return nullptr;
  }
  // The record's sequence for key k, or -1 when its sequences cannot be used.
  int64_t sequence_of(const rm_record_row &row, size_t k) const {
    if (!layout_.keys[k].duplicates) return 0;
    if (row.sequences.kind != rm_record_value::BLOB ||
        row.sequences.bytes.size() != 8 * layout_.keys.size())
      return -1;
    return rm_sequence_of(row.sequences.bytes, k);
  }
  const uint8_t *bytes_of(const rm_record_row &row) const {
    return reinterpret_cast<const uint8_t *>(row.data.bytes.data());
  }

  // Tells, before any record, what the salvage read past: where the layout
  // came from, damaged values that no record needs, pages the disk could not
  // give, a log cut short, the tables found by shape, and the parts of the
  // records' tree above its leaves that are damaged.
  void tell_what_was_read_past() {
    if (!copy_.page_size_found.empty()) notice("its page size is " + copy_.page_size_found);
    for (const std::string &found : map_.found) notice(found);
    for (const std::string &damage : map_.damage)
      notice(damage + ", which no record needs: the salvage reads past it");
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
    for (const rm_damaged_part &p : map_.parts)
      if (!p.leaf)
        note(SALVAGE_NOTICE, p.low, p.high,
             where(p.page) + ", in the records' tree, " + page_state(p.page, p.state) +
                 ": the records below it are looked for by their shape");
    if (map_.by_shape) {
      summary_.certain = false;
      std::string words = std::to_string(map_.shape_pages) +
                          " pages that the records' tree does not reach were read by the shape "
                          "of their records";
      if (map_.shape_bad_cells)
        words += "; " + std::to_string(map_.shape_bad_cells) + " of their cells cannot be read";
      notice(words);
    }
    if (map_.passed_over_pages)
      notice(std::to_string(map_.passed_over_pages) +
             " pages of the file hold records that the records' tree, which is whole, does not "
             "reach; they are not saved");
    if (use_index_ && !map_.index_whole) {
      summary_.certain = false;
      notice("its index is damaged: its entries were read as far as its pages hold them");
    }
  }

  void sort_entries_by_position() {
    by_position_.assign(use_index_ ? layout_.keys.size() : 0, {});
    unnamed_.assign(by_position_.size(), {});
    for (uint32_t i = 0; i < map_.entries.size(); ++i) {
      const rm_index_entry &e = map_.entries[i];
      if (e.key < by_position_.size()) by_position_[e.key].push_back(i);
    }
    for (auto &v : by_position_)
      std::stable_sort(v.begin(), v.end(), [&](uint32_t a, uint32_t b) {
        return map_.entries[a].position < map_.entries[b].position;
      });
  }

  // The first pass, in position order: the record taken at each position,
  // and what the indexes say of it.
  void choose_records() {
    const size_t keys = by_position_.size();
    std::vector<size_t> cursor(keys, 0);
    std::vector<std::pair<uint32_t, uint32_t>> candidates;  // index into cells, matches
    const std::vector<rm_record_cell> &cells = map_.cells;
    for (size_t i = 0; i < cells.size();) {
      const int64_t position = cells[i].position;
      size_t end = i;
      while (end < cells.size() && cells[end].position == position) ++end;
      // Entries of positions before this one lead to no record.
      for (size_t k = 0; k < keys; ++k) {
        const std::vector<uint32_t> &v = by_position_[k];
        for (; cursor[k] < v.size() && map_.entries[v[cursor[k]]].position < position; ++cursor[k])
          add_orphan(v[cursor[k]]);
      }
      take_position(i, end, cursor);
      i = end;
    }
    for (size_t k = 0; k < keys; ++k)
      for (; cursor[k] < by_position_[k].size(); ++cursor[k])
        add_orphan(by_position_[k][cursor[k]]);
    std::stable_sort(orphans_.begin(), orphans_.end(),
                     [](const orphan &a, const orphan &b) { return a.position < b.position; });
    orphans_.erase(
        std::unique(orphans_.begin(), orphans_.end(),
                    [](const orphan &a, const orphan &b) { return a.position == b.position; }),
        orphans_.end());
    for (orphan &o : orphans_) find_moved(o);
  }

  static std::string value_key(const std::string &value, int64_t sequence) {
    std::string key = value;
    key.append(reinterpret_cast<const char *>(&sequence), sizeof sequence);
    return key;
  }

  // A position whose entries name a record that lies at another position,
  // where the same keys do not name it: the record moved. Each key whose
  // entry finds it names it there.
  void find_moved(orphan &o) {
    for (size_t k = 0; k < by_position_.size(); ++k) {
      const std::vector<uint32_t> &v = by_position_[k];
      auto e = std::lower_bound(v.begin(), v.end(), o.position, [&](uint32_t i, int64_t p) {
        return map_.entries[i].position < p;
      });
      for (; e != v.end() && map_.entries[*e].position == o.position; ++e) {
        const rm_index_entry &entry = map_.entries[*e];
        const int64_t sequence = layout_.keys[k].duplicates ? entry.sequence : 0;
        const auto found = unnamed_[k].find(value_key(std::string(entry.value), sequence));
        if (found == unnamed_[k].end()) continue;
        chosen *c = chosen_at(found->second);
        if (!c) continue;
        oddity &odd = odd_[c->position];
        std::erase(odd.missing, static_cast<uint16_t>(k));
        odd.named_at.push_back({static_cast<uint16_t>(k), o.position});
        if (!o.moved_to) o.moved_to = found->second, o.entry = *e;
        unnamed_[k].erase(found);
        break;
      }
    }
  }

  void add_orphan(uint32_t entry) { orphans_.push_back({map_.entries[entry].position, entry}); }

  // The entries of key k at the position the cursor stands on.
  std::pair<size_t, size_t> entries_at(size_t k, int64_t position, size_t from) const {
    const std::vector<uint32_t> &v = by_position_[k];
    size_t to = from;
    while (to < v.size() && map_.entries[v[to]].position == position) ++to;
    return {from, to};
  }

  bool entry_names(const rm_index_entry &e, const std::string &value, int64_t sequence) const {
    return e.value == value && (sequence < 0 || e.sequence == sequence);
  }

  // How many keys' entries at the position name the record.
  uint32_t matches(const rm_record_row &row, const std::vector<size_t> &cursor) {
    uint32_t n = 0;
    for (size_t k = 0; k < by_position_.size(); ++k) {
      rm_record_key(layout_.keys[k], bytes_of(row), value_);
      const int64_t sequence = sequence_of(row, k);
      const auto [from, to] = entries_at(k, row.position, cursor[k]);
      for (size_t e = from; e < to; ++e)
        if (entry_names(map_.entries[by_position_[k][e]], value_, sequence)) {
          ++n;
          break;
        }
    }
    return n;
  }

  // The cells [i, end) at one position: the record taken (on the records'
  // tree first, then whole, then named by the most keys), the others named
  // when they differ from it; then the position's entries against it.
  void take_position(size_t i, size_t end, std::vector<size_t> &cursor) {
    const std::vector<rm_record_cell> &cells = map_.cells;
    const int64_t position = cells[i].position;
    size_t best = end;
    rm_record_row row;
    if (end - i == 1) {
      // One cell, as nearly every position has: read once.
      if (!read_row(cells[i].page, cells[i].slot, cells[i].in_tree, &row)) return;
      best = i;
    } else {
      std::tuple<bool, bool, uint32_t> best_score{false, false, 0};
      for (size_t c = i; c < end; ++c) {
        if (!read_row(cells[c].page, cells[c].slot, cells[c].in_tree, &row)) continue;
        const bool whole = !data_fault(row);
        const std::tuple<bool, bool, uint32_t> score{cells[c].in_tree, whole,
                                                     whole ? matches(row, cursor) : 0};
        if (best == end || score > best_score) best = c, best_score = score;
      }
      if (best == end) return;
      rm_record_row taken;
      read_row(cells[best].page, cells[best].slot, cells[best].in_tree, &taken);
      const std::string data(taken.data.bytes);
      for (size_t c = i; c < end; ++c) {
        if (c == best || !read_row(cells[c].page, cells[c].slot, cells[c].in_tree, &row)) continue;
        if (row.data.kind == rm_record_value::BLOB && row.data.bytes == data) continue;
        ++summary_.left_out;
        note(SALVAGE_LEFT_OUT, position, position,
             "a second record at this position, on " + where(cells[c].page) +
                 ", differs from the one saved (on " + where(cells[best].page) + ")");
      }
      read_row(cells[best].page, cells[best].slot, cells[best].in_tree, &row);
    }
    chosen ch{position, cells[best].page, cells[best].slot, false, false, false};
    if (const char *fault = data_fault(row)) {
      ch.left_out = true;
      ++summary_.left_out;
      note(SALVAGE_LEFT_OUT, position, position, data_words(row, fault));
      tick();
    } else {
      hold_against_index(row, cursor, &ch);
    }
    for (size_t k = 0; k < by_position_.size(); ++k)
      cursor[k] = entries_at(k, position, cursor[k]).second;
    chosen_.push_back(ch);
  }

  // The record against each key's entries at its position: the entries that
  // name another value are accounts lost; a key whose entries do not name it
  // leaves it found without its entry.
  void hold_against_index(const rm_record_row &row, const std::vector<size_t> &cursor, chosen *ch) {
    std::string missing, named_there, held;
    uint64_t lost_here = 0;
    for (size_t k = 0; k < by_position_.size(); ++k) {
      rm_record_key(layout_.keys[k], bytes_of(row), value_);
      const int64_t sequence = sequence_of(row, k);
      const auto [from, to] = entries_at(k, row.position, cursor[k]);
      bool named = false;
      uint64_t others = 0;
      std::string theirs;
      for (size_t e = from; e < to; ++e) {
        const rm_index_entry &entry = map_.entries[by_position_[k][e]];
        if (!named && entry_names(entry, value_, sequence)) {
          named = true;
          continue;
        }
        ++others;
        if (theirs.empty()) theirs = rm_value_words(entry.value);
      }
      lost_here = std::max(lost_here, others);
      if (!named) {
        missing += (missing.empty() ? "" : ", ") + key_words(k);
        ch->unnamed = true;
        odd_[row.position].missing.push_back(static_cast<uint16_t>(k));
        if (sequence >= 0) unnamed_[k].emplace(value_key(value_, sequence), row.position);
      }
      if (!theirs.empty()) {
        named_there += (named_there.empty() ? "" : ", ") + key_words(k) + " " + theirs;
        held += (held.empty() ? "" : ", ") + key_words(k) + " " + rm_value_words(value_);
      }
    }
    // Named by no key's entry there, the record is not the account the
    // entries name: that one is lost. Named by some, it is that account,
    // with bytes that another key's entry does not agree with.
    if (lost_here && ch->unnamed && odd_[row.position].missing.size() == by_position_.size()) {
      summary_.lost += lost_here;
      note(SALVAGE_LOST, row.position, row.position,
           "the index names an account there (" + named_there + ") that the record there is " +
               "not (" + held + "): that account is lost");
    } else if (lost_here) {
      odd_[row.position].disagrees = "the index names " + named_there +
                                     " there, the record holds " + held +
                                     ": its bytes may be damaged";
    }
  }

  // The record of a chosen position, read again, unless a key without
  // duplicates would repeat a value that a record saved, or to be saved
  // where the index leads, holds: then left out. Saves it.
  void save(chosen &ch, bool out_of_order) {
    rm_record_row row;
    if (ch.saved || ch.left_out || !read_row(ch.page, ch.slot, true, &row)) return;
    static const oddity none;
    const auto found = ch.unnamed ? odd_.find(ch.position) : odd_.end();
    const oddity &odd = found != odd_.end() ? found->second : none;
    if (!odd.missing.empty() && repeats_a_value(row, ch)) return;
    ch.saved = true;
    if (!saved_(row.data.bytes)) throw salvage_ended{};
    ++summary_.saved;
    if (!odd.missing.empty()) {
      std::string keys;
      for (const uint16_t k : odd.missing) keys += (keys.empty() ? "" : ", ") + key_words(k);
      ++summary_.unindexed;
      note(SALVAGE_UNINDEXED, row.position, row.position,
           "no entry of " + keys + "'s index names it" +
               (!odd.disagrees.empty() ? ": " + odd.disagrees
                : map_.index_whole     ? std::string()
                                       : std::string(" (the index is damaged)")));
    }
    for (const auto &[k, at] : odd.named_at)
      note(SALVAGE_BOOKKEEPING, row.position, row.position,
           key_words(k) + "'s index names it at position " + std::to_string(at));
    if (const char *fault = use_index_ ? bookkeeping_fault(row) : nullptr)
      note(SALVAGE_BOOKKEEPING, row.position, row.position, fault);
    const auto damaged = std::lower_bound(map_.damaged_pages.begin(), map_.damaged_pages.end(),
                                          std::make_pair(ch.page, uint32_t{0}));
    if (damaged != map_.damaged_pages.end() && damaged->first == ch.page) {
      rm_tree_page t;
      rm_read_tree_page(*map_.image, ch.page, &t);
      note(SALVAGE_DOUBTFUL, row.position, row.position,
           "it lies on " + where(ch.page) +
               ", which is damaged: " + std::to_string(damaged->second) + " of its " +
               std::to_string(t.cells) + " records cannot be read");
    }
    if (out_of_order) {
      ++summary_.out_of_order;
      note(SALVAGE_OUT_OF_ORDER, row.position, row.position,
           key_words(static_cast<size_t>(key_)) + "'s index does not lead to it");
    }
    tick();
  }

  // Whether a record that some index does not name repeats, on a key without
  // duplicates, the value of a record that its index names (wherever it
  // comes in the save) or of another such record saved before it.
  bool repeats_a_value(const rm_record_row &row, chosen &ch) {
    unindexed_values_.resize(layout_.keys.size());
    rm_record_row other;
    for (size_t k = 0; k < layout_.keys.size(); ++k) {
      if (layout_.keys[k].duplicates) continue;
      rm_record_key(layout_.keys[k], bytes_of(row), value_);
      int64_t holder = 0;
      const rm_index_entry probe{value_, 0, 0, static_cast<uint16_t>(k)};
      auto e = std::lower_bound(map_.entries.begin(), map_.entries.end(), probe,
                                [](const rm_index_entry &a, const rm_index_entry &b) {
                                  if (a.key != b.key) return a.key < b.key;
                                  return a.value < b.value;
                                });
      const std::string value = value_;
      for (; !holder && e != map_.entries.end() && e->key == k && e->value == value; ++e) {
        if (e->position == row.position) continue;
        const chosen *c = chosen_at(e->position);
        if (!c || c->left_out || !read_row(c->page, c->slot, true, &other)) continue;
        rm_record_key(layout_.keys[k], bytes_of(other), value_);
        if (value_ == value) holder = e->position;
      }
      if (!holder && unindexed_values_[k].count(value)) holder = -1;
      if (holder) {
        ch.left_out = true;
        ++summary_.left_out;
        note(SALVAGE_LEFT_OUT, row.position, row.position,
             "its " + key_words(k) + " value is that of " +
                 (holder > 0 ? "the record at position " + std::to_string(holder)
                             : std::string("a record saved before it")) +
                 ", and " + key_words(k) + " allows no duplicates");
        tick();
        return true;
      }
    }
    for (size_t k = 0; k < layout_.keys.size(); ++k) {
      if (layout_.keys[k].duplicates) continue;
      rm_record_key(layout_.keys[k], bytes_of(row), value_);
      unindexed_values_[k].insert(value_);
    }
    return false;
  }

  chosen *chosen_at(int64_t position) {
    auto c = std::lower_bound(chosen_.begin(), chosen_.end(), position,
                              [](const chosen &a, int64_t p) { return a.position < p; });
    return c != chosen_.end() && c->position == position ? &*c : nullptr;
  }

  // The key's entries in their order, each saving the record it names.
  void save_in_key_order() {
    const auto k = static_cast<uint16_t>(key_);
    rm_record_row row;
    for (const rm_index_entry &e : map_.entries) {
      if (e.key != k) continue;
      chosen *c = chosen_at(e.position);
      if (c && !c->saved && !c->left_out && read_row(c->page, c->slot, true, &row)) {
        rm_record_key(layout_.keys[k], bytes_of(row), value_);
        if (entry_names(e, value_, sequence_of(row, k))) save(*c, false);
      }
      if (!c)  // moved: its entry names it at this position
        for (const orphan &o : moved_orphans(e.position))
          if (chosen *m = chosen_at(o.moved_to); m && m->position == o.moved_to) save(*m, false);
    }
  }

  // The orphan at a position, when its record moved (none or one).
  std::vector<orphan> moved_orphans(int64_t position) const {
    const auto o = std::lower_bound(orphans_.begin(), orphans_.end(), position,
                                    [](const orphan &a, int64_t p) { return a.position < p; });
    if (o != orphans_.end() && o->position == position && o->moved_to) return {*o};
    return {};
  }

  // Every record not saved yet, in position order, with on the way each
  // position an index names where no record was found, and each damaged
  // leaf whose records the indexes do not all name.
  void save_in_position_order() {
    size_t next_part = 0, next_orphan = 0;
    const auto up_to = [&](int64_t position) {
      for (;;) {
        const bool part = next_part < map_.parts.size() && map_.parts[next_part].low <= position;
        const bool named =
            next_orphan < orphans_.size() && orphans_[next_orphan].position <= position;
        if (part && (!named || map_.parts[next_part].low <= orphans_[next_orphan].position))
          tell_part(map_.parts[next_part++]);
        else if (named)
          name_orphan(orphans_[next_orphan++]);
        else
          break;
      }
    };
    for (chosen &c : chosen_) {
      up_to(c.position);
      save(c, key_ >= 0);
    }
    up_to(LAST_POSITION + 1);
  }

  // A damaged leaf, before the positions in it: named when it lost records
  // that no index names, or may have.
  void tell_part(const rm_damaged_part &p) {
    if (!p.leaf) return;
    int64_t lost = -1;
    if (p.unread >= 0 && map_.index_whole) {
      const auto from = std::lower_bound(orphans_.begin(), orphans_.end(), p.low,
                                         [](const orphan &o, int64_t v) { return o.position < v; });
      const auto to = std::upper_bound(orphans_.begin(), orphans_.end(), p.high,
                                       [](int64_t v, const orphan &o) { return v < o.position; });
      lost = std::max<int64_t>(p.unread - (to - from), 0);
      if (lost == 0) return;
      summary_.left_out += static_cast<uint64_t>(lost);
    } else {
      summary_.certain = false;
    }
    ++summary_.parts;
    note(SALVAGE_DAMAGED_PART, p.low, p.high, where(p.page) + " " + page_state(p.page, p.state),
         lost);
  }

  // The narrowest damaged part that holds `position`, or null.
  const rm_damaged_part *part_of(int64_t position) const {
    const rm_damaged_part *best = nullptr;
    for (const rm_damaged_part &p : map_.parts)
      if (p.low <= position && position <= p.high &&
          (!best || p.high - p.low < best->high - best->low))
        best = &p;
    return best;
  }

  // A position an index names where no record was found: on a damaged page,
  // or gone.
  void name_orphan(const orphan &o) {
    const rm_index_entry &e = map_.entries[o.entry];
    if (o.moved_to) {
      note(SALVAGE_NOTICE, o.position, o.position,
           key_words(e.key) + "'s index names it, but its record is stored at position " +
               std::to_string(o.moved_to));
      return;
    }
    std::string why = key_words(e.key) + "'s index names it (value " + rm_value_words(e.value) +
                      "), but no record is stored there";
    if (const rm_damaged_part *p = part_of(o.position))
      why = p->leaf ? "it lies on " + where(p->page) + ", which " + page_state(p->page, p->state) +
                          " (" + key_words(e.key) + " value " + rm_value_words(e.value) + ")"
                    : "not found: " + where(p->page) + ", above it in the records' tree, " +
                          page_state(p->page, p->state) +
                          ", and no page read by the shape of its records holds it (" +
                          key_words(e.key) + " value " + rm_value_words(e.value) + ")";
    ++summary_.left_out;
    note(SALVAGE_LEFT_OUT, o.position, o.position, why);
    tick();
  }
};

// The layout of another record file, for a file whose own is lost: from the
// record manager where it opens the file, else from its pages.
int layout_of(const char *name, rm_layout *out) {
  try {
    const std::unique_ptr<rm_connection> c = rm_connect_as_it_is(name, true, false);
    *out = c->layout;
    return 0;
  } catch (const rm_error &e) {
    if (e.status != RM_NOT_A_RECORD_FILE) return e.status;
  }
  rm_private_copy copy;
  try {
    copy.make(name);
  } catch (const rm_error &e) {
    return e.status;
  }
  rm_salvage_map map;
  rm_map_pages(copy.image, &map);
  if (map.layout_source != LAYOUT_OF_FILE) return RM_NOT_A_RECORD_FILE;
  *out = map.layout;
  if (!out->page_size) out->page_size = 4096;
  return 0;
}

// Makes the copy and maps it; throws rm_error.
void map_file(const char *name, rm_private_copy &copy, rm_salvage_map &map) {
  copy.make(name);
  rm_map_pages(copy.image, &map);
}

}  // namespace

int rm_salvage_file(const char *name, int key_number,
                    const std::function<bool(std::string_view record)> &saved,
                    const std::function<bool(const rm_salvage_note &)> &noted, rm_progress progress,
                    rm_salvage_summary *summary, const char *layout_file) {
  rm_note_os_error(0);
  rm_salvage_summary mine;
  rm_salvage_summary &out = summary ? *summary : mine;
  out = rm_salvage_summary{};
  rm_private_copy copy;
  rm_salvage_map map;
  try {
    map_file(name, copy, map);
  } catch (const rm_error &e) {
    if (copy.temporary_failed) out.temporary_folder = copy.temporary_folder;
    return e.status;
  }
  if (map.layout_source != LAYOUT_OF_FILE) {
    const std::string lost = map.layout_lost.empty() ? "its layout is lost" : map.layout_lost;
    if (layout_file) {
      rm_layout other{};
      const int status = layout_of(layout_file, &other);
      if (status) {
        rm_note_detail("%s: the layout of %s cannot be read", name, layout_file);
        return status;
      }
      rm_take_layout(&map, &other);
      out.layout = lost + "; the layout of " + std::string(layout_file) + " is used";
    } else if (map.cells.empty() || !rm_take_layout(&map, nullptr)) {
      rm_note_detail(
          "%s: %s, and its records do not all have one length: name a file of the same layout "
          "(a backup, or one made with the create line of rmutil stat) with --layout",
          name, lost.c_str());
      return RM_IO_ERROR;
    } else {
      out.layout = lost + "; the records are saved in position order, each of the " +
                   std::to_string(map.layout.record_length) +
                   " bytes that every record found has (--layout names a file of the same layout, "
                   "for its keys)";
      key_number = -1;
    }
  }
  if (key_number < -1 || key_number >= static_cast<int>(map.layout.keys.size()))
    return RM_INVALID_KEY_NUMBER;
  try {
    salvage s(copy, map, saved, noted, progress, out);
    try {
      if (!out.layout.empty() && !noted(rm_salvage_note{SALVAGE_NOTICE, 0, 0, out.layout}))
        throw salvage_ended{};
      s.run(key_number);
    } catch (const salvage_ended &) {
    }
    return 0;
  } catch (const rm_error &e) {
    return e.status;
  }
}

int rm_read_damaged_layout(const char *name, rm_damaged_layout *out) {
  rm_note_os_error(0);
  rm_private_copy copy;
  rm_salvage_map map;
  try {
    map_file(name, copy, map);
  } catch (const rm_error &e) {
    return e.status;
  }
  if (map.layout_source != LAYOUT_OF_FILE) return copy.opened ? RM_IO_ERROR : RM_NOT_A_RECORD_FILE;
  out->layout = map.layout;
  out->records = map.records;
  out->distinct = map.distinct;
  out->damage = map.damage;
  if (!copy.page_size_found.empty())
    out->damage.push_back("its page size is " + copy.page_size_found);
  return 0;
}
