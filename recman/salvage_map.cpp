/*
 * Sorts the pages of an SQLite file into records, index entries and layout rows without going
 * through SQLite, and puts what is damaged into words. A mapper works in a fixed order: the schema
 * gives the roots, the trees below them claim their pages in the owner table, the freelist claims
 * its own, and what stays unclaimed is judged by shape. Every later step relies on those claims. A
 * cell_reader decodes single cells wherever rows are read. The functions after the mapper use the
 * finished map, to supply a layout where the file's own is lost or to decide whether a file is a
 * damaged record file.
 */
#include "recman/salvage_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "recman/schema.h"

namespace {

// An rm_index_entry keeps its position in 32 bits, so an entry with a larger one is refused before
// the cast, and a row with a larger rowid does not have a record's shape.
constexpr int64_t LAST_POSITION = 0xFFFFFFFFll;
// The largest payload a row of the record manager's tables can have: a
// record of 65535 bytes and its other columns, with room to spare.
constexpr size_t MAX_PAYLOAD = size_t{1} << 17;

using values_t = std::vector<rm_record_value>;

bool is(const rm_record_value &v, rm_record_value::kind_t kind) {
  return v.kind == kind;
}

// The tables, by what their rows look like.
enum table_kind { T_NONE, T_RECORD, T_INDEX, T_FILE, T_SEGMENT, T_KEY, T_LOG, T_SCHEMA };

// Indexed by table_kind, so the names must stay in the order of the enum.
const char *const TABLE_NAMES[] = {"",           "rm_record", "rm_index", "rm_file",
                                   "rm_segment", "rm_key",    "rm_log",   "sqlite_schema"};

// What a row of a rowid table (values after the rowid) or an entry of an
// index tree looks like: which table it belongs to, by its shape alone.
table_kind shape_of_row(int64_t rowid, const values_t &v) {
  // No row passes two of these tests: where a record has a byte string in v[3], the file's row has
  // an integer, and where a record has an integer in v[1], a log row has a byte string. The
  // leading NULL is how SQLite stores a column that stands for the rowid.
  const size_t n = v.size();
  if (n >= 4 && is(v[0], rm_record_value::NUL) && is(v[1], rm_record_value::INTEGER) &&
      (is(v[2], rm_record_value::NUL) || is(v[2], rm_record_value::BLOB)) &&
      is(v[3], rm_record_value::BLOB) && rowid >= 1 && rowid <= LAST_POSITION)
    return T_RECORD;
  if (n == 8 && rowid == 1 && is(v[0], rm_record_value::NUL) &&
      std::all_of(v.begin() + 1, v.end(),
                  [](const rm_record_value &x) { return is(x, rm_record_value::INTEGER); }))
    return T_FILE;
  if (n == 5 && rowid == 1 && is(v[0], rm_record_value::NUL) && is(v[1], rm_record_value::BLOB) &&
      v[1].bytes.size() == 8 && is(v[3], rm_record_value::BLOB) && v[3].bytes.size() == 8)
    return T_LOG;
  // The rowid is the key number here, so unlike a record's position it starts at 0.
  if (n == 2 && is(v[0], rm_record_value::NUL) && is(v[1], rm_record_value::INTEGER) &&
      rowid >= 0 && rowid < RM_MAX_KEYS)
    return T_KEY;
  if (n == 5 && is(v[0], rm_record_value::TEXT) && is(v[1], rm_record_value::TEXT)) return T_SCHEMA;
  return T_NONE;
}

// SQLite stores a table without rowids as an index tree, which is why the segments' rows are
// recognised here and not in shape_of_row.
table_kind shape_of_entry(const values_t &v) {
  if (v.size() == 4 && is(v[0], rm_record_value::INTEGER) && is(v[1], rm_record_value::BLOB) &&
      is(v[2], rm_record_value::INTEGER) && is(v[3], rm_record_value::INTEGER))
    return T_INDEX;
  if (v.size() == 7 && std::all_of(v.begin(), v.end(), [](const rm_record_value &x) {
        return is(x, rm_record_value::INTEGER);
      }))
    return T_SEGMENT;
  return T_NONE;
}

// Reads the cells of one page, calling `row` for each that reads as a
// record (a table leaf: with its rowid; an index page: rowid 0).
class cell_reader {
 public:
  cell_reader(const rm_page_image &image, const std::vector<uint8_t> &owner)
      : image_(image), owner_(owner) {}

  // Each cell of the page; returns the number that cannot be read.
  template <typename F>
  uint32_t each(uint32_t page, F &&row) {
    // A result that tests true means failure here, while the cell readers below return true on
    // success. A page that is no tree page gives 0 bad cells, so a 0 does not prove that the page
    // was read.
    rm_tree_page t;
    if (rm_read_tree_page(image_, page, &t)) return 0;
    uint32_t bad = 0;
    // Every call of `row` gets the same vector, which the next cell refills, so a callback must
    // copy what it wants to keep.
    for (uint16_t slot = 0; slot < t.cells; ++slot)
      if (!read(t, slot))
        ++bad;
      else
        row(slot, rowid_, values_);
    return bad;
  }

  bool read(const rm_tree_page &t, uint16_t slot) {
    std::string_view payload;
    rowid_ = 0;
    const bool table = t.type == PAGE_TABLE_LEAF;
    // Whatever is not a table leaf is read as an index cell, so an interior page of a table must
    // not come here; kind_below steps down past those first.
    if (table ? !rm_read_table_cell(image_, t, slot, owner_, MAX_PAYLOAD, &rowid_, &payload, spill_)
              : !rm_read_index_cell(image_, t, slot, owner_, MAX_PAYLOAD, &payload, spill_))
      return false;
    return rm_read_record(payload, RM_MOST_COLUMNS, values_);
  }
  bool read(uint32_t page, uint16_t slot) {
    rm_tree_page t;
    return !rm_read_tree_page(image_, page, &t) && read(t, slot);
  }
  const values_t &values() const { return values_; }
  int64_t rowid() const { return rowid_; }
  // When this is true the values may point into spill_ instead of the image, and their bytes must
  // be copied before the spill changes.
  bool spilled() const { return !spill_.empty() && values_.size() > 1; }
  const std::string &spill() const { return spill_; }
  void clear_spill() { spill_.clear(); }

 private:
  const rm_page_image &image_;
  const std::vector<uint8_t> &owner_;
  std::string spill_;
  values_t values_;
  int64_t rowid_ = 0;
};

// The kind of the tree below `page`: the shape of the first row that its
// left-most leaf holds, as far down as a few steps go.
table_kind kind_below(const rm_page_image &image, const std::vector<uint8_t> &owner,
                      uint32_t page) {
  cell_reader cells(image, owner);
  std::vector<uint32_t> children;
  // A damaged child pointer can lead back to a page above it, so the limit on depth is what ends
  // the descent in a loop of pages.
  for (int depth = 0; depth < 40; ++depth) {
    rm_tree_page t;
    // The child numbers come from the page's own bytes; each is checked here, on the turn after it
    // was taken.
    if (page == 0 || page > image.pages() || rm_read_tree_page(image, page, &t)) return T_NONE;
    // An interior page of a table holds rowids and child numbers but no rows, so there is nothing
    // to judge before the leaf. An interior index page has entries of its own, and the loop below
    // tries those before going down.
    if (t.type == PAGE_TABLE_INTERIOR) {
      rm_children(image, t, children);
      page = children.front();
      continue;
    }
    for (uint16_t slot = 0; slot < t.cells; ++slot) {
      if (!cells.read(t, slot)) continue;
      // The first cell that can be read decides, even if its shape is none of the known ones.
      return t.type == PAGE_TABLE_LEAF ? shape_of_row(cells.rowid(), cells.values())
                                       : shape_of_entry(cells.values());
    }
    if (t.type != PAGE_INDEX_INTERIOR) return T_NONE;
    rm_children(image, t, children);
    page = children.front();
  }
  return T_NONE;
}

// The layout block of the file's rows: its row of rm_file and its segments.
struct file_rows {
  bool file = false;
  int64_t values[7] = {};  // record_length, variable, page_size, key_count, record_count, ...
  std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> segments;  // (key, seg) -> 5 values
  std::map<int64_t, rm_record_value> distinct;                           // key -> distinct_count
  bool segments_read = false, keys_read = false;
  // Kept beside `values`, where anything that is no number becomes -1, so that the message can
  // still show what was stored.
  rm_record_value::kind_t page_size_kind = rm_record_value::NUL;
  std::string page_size_words;
};

class mapper {
 public:
  mapper(const rm_page_image &image, rm_salvage_map &map) : image_(image), map_(map) {}

  void run() {
    map_.image = &image_;
    // Pages count from 1, so the table has one slot more than there are pages and slot 0 stands
    // for none.
    map_.owner.assign(size_t{image_.pages()} + 1, OWNER_NONE);
    // SQLite puts no content on the page that holds its locking bytes, so it is claimed at once
    // and never searched.
    if (image_.lock_byte_page()) map_.owner[image_.lock_byte_page()] = OWNER_OTHER;
    read_schema();
    for (const auto &[kind, root] : roots_) walk(kind, root);
    if (image_.has_header()) rm_walk_freelist(image_, OWNER_FREE, map_.owner);
    // Has to follow the trees and the freelist, since only pages they left unclaimed are
    // candidates, and precede the three readers, since it may add a root or the leaves of a small
    // table that they need.
    find_by_shape();
    read_records();
    read_index();
    read_layout();
  }

 private:
  const rm_page_image &image_;
  rm_salvage_map &map_;
  std::map<table_kind, uint32_t> roots_;
  std::vector<uint32_t> other_roots_;
  rm_tree_map records_tree_, index_tree_;
  std::vector<uint32_t> small_leaves_[8];  // the leaves of the small tables, by kind
  file_rows rows_;
  bool records_in_schema_ = false, index_in_schema_ = false;

  uint8_t mark_of(table_kind k) const {
    return k == T_RECORD ? OWNER_RECORDS : k == T_INDEX ? OWNER_INDEX : OWNER_OTHER;
  }

  // The schema's rows, from the tree of page 1.
  void read_schema() {
    rm_tree_map schema;
    rm_walk_tree(image_, 1, OWNER_OTHER, map_.owner, &schema);
    cell_reader cells(image_, map_.owner);
    std::map<std::string, table_kind> wanted;
    for (int k = T_RECORD; k <= T_LOG; ++k) wanted[TABLE_NAMES[k]] = static_cast<table_kind>(k);
    for (const rm_tree_leaf &leaf : schema.leaves)
      cells.each(leaf.page, [&](uint16_t, int64_t, const values_t &v) {
        // The columns of SQLite's schema are type, name, tbl_name, rootpage and sql, so v[1] is
        // the name and v[3] the root.
        if (v.size() != 5 || !is(v[1], rm_record_value::TEXT) ||
            !is(v[3], rm_record_value::INTEGER))
          return;
        const int64_t root = v[3].integer;
        // Views and triggers have no root page, and page 1 is the root of the schema itself, so a
        // usable root is at least 2.
        if (root < 2 || root > image_.pages()) return;
        const auto k = wanted.find(std::string(v[1].bytes));
        if (k != wanted.end())
          roots_[k->second] = static_cast<uint32_t>(root);
        else
          other_roots_.push_back(static_cast<uint32_t>(root));
      });
    records_in_schema_ = roots_.count(T_RECORD) != 0;
    index_in_schema_ = roots_.count(T_INDEX) != 0;
    map_.schema_read = schema.damage.empty() && records_in_schema_ && index_in_schema_;
    // Trees under other names are claimed as well, so that their rows cannot be taken for records
    // or entries by shape later. Damage in them is not collected, as the null shows.
    for (const uint32_t root : other_roots_)
      rm_walk_tree(image_, root, OWNER_OTHER, map_.owner, nullptr);
  }

  void walk(table_kind kind, uint32_t root) {
    // The trees of records and of index entries are kept whole, because their depths, ranges and
    // damage are needed later; of a small table only the leaves' page numbers are.
    rm_tree_map *tree = kind == T_RECORD  ? &records_tree_
                        : kind == T_INDEX ? &index_tree_
                                          : nullptr;
    rm_tree_map small;
    rm_walk_tree(image_, root, mark_of(kind), map_.owner, tree ? tree : &small);
    if (!tree)
      for (const rm_tree_leaf &l : small.leaves) small_leaves_[kind].push_back(l.page);
  }

  // The tables the schema does not give: the roots among the pages that
  // nothing claims and no page points to, each known by its first row; of
  // two trees of records or of index entries, the larger. Every leaf of a
  // small table's shape is kept: its row is looked at when the layout is read.
  void find_by_shape() {
    std::vector<uint8_t> pointed(map_.owner.size(), 0);
    std::vector<uint32_t> children;
    for (uint32_t page = 2; page <= image_.pages(); ++page) {
      rm_tree_page t;
      if (map_.owner[page] != OWNER_NONE || rm_read_tree_page(image_, page, &t)) continue;
      rm_children(image_, t, children);
      for (const uint32_t child : children)
        if (child < pointed.size()) pointed[child] = 1;
    }
    std::map<table_kind, std::pair<size_t, uint32_t>> best;  // kind -> (pages, root)
    for (uint32_t page = 2; page <= image_.pages(); ++page) {
      rm_tree_page t;
      if (map_.owner[page] != OWNER_NONE || pointed[page] || rm_read_tree_page(image_, page, &t))
        continue;
      const table_kind kind = kind_below(image_, map_.owner, page);
      // A table whose root the schema gave is not looked for again, even if its tree is damaged.
      // For records and index entries, read_records and read_index make up for that by going
      // through the unclaimed pages.
      if (kind == T_NONE || kind == T_SCHEMA || roots_.count(kind)) continue;
      const bool leaf = t.type == PAGE_TABLE_LEAF || t.type == PAGE_INDEX_LEAF;
      if (kind != T_RECORD && kind != T_INDEX) {
        if (leaf) small_leaves_[kind].push_back(page);
        continue;
      }
      size_t size = 1;
      if (!leaf) {
        // The candidate is measured on a copy of the owner table, so that a tree that loses leaves
        // no claims behind.
        std::vector<uint8_t> scratch = map_.owner;
        rm_tree_map m;
        rm_walk_tree(image_, page, OWNER_OTHER, scratch, &m);
        size = m.leaves.size() + m.interiors.size();
      }
      // Only a larger tree replaces the one held: of trees with 3, 7 and 7 pages, met in that
      // order, the second is kept.
      if (!best.count(kind) || best[kind].first < size) best[kind] = {size, page};
    }
    for (const auto &[kind, found] : best) {
      roots_[kind] = found.second;
      walk(kind, found.second);
      map_.found.push_back(std::string(TABLE_NAMES[kind]) + " found at page " +
                           std::to_string(found.second) + " by the shape of its rows");
    }
    // Leaves reached through the schema are claimed already; this claims the ones found by shape,
    // so that the searches in read_records and read_index pass them by.
    for (int kind = T_FILE; kind <= T_LOG; ++kind)
      for (const uint32_t page : small_leaves_[kind])
        if (map_.owner[page] == OWNER_NONE) map_.owner[page] = OWNER_OTHER;
  }

  // The records' cells: every leaf of their tree, and, where the tree is
  // missing or damaged above its leaves, every table page nothing claims,
  // by the shape of its rows.
  void read_records() {
    int leaf_depth = 0;
    for (const rm_tree_leaf &l : records_tree_.leaves) leaf_depth = std::max(leaf_depth, l.depth);
    map_.by_shape = !records_in_schema_;
    for (const rm_tree_damage &d : records_tree_.damage) {
      // The leaves of a tree all lie at one depth. With leaves at depth 2, damage at depth 2 costs
      // a single leaf, while damage at depth 1 cuts off everything below it and turns on the
      // search by shape. If no leaf was read, leaf_depth stays 0 and each damage counts as lying
      // above the leaves.
      const bool leaf = leaf_depth > 0 && d.depth == leaf_depth;
      map_.by_shape = map_.by_shape || !leaf;
      // The range is cut to the positions a record can have, 1 to LAST_POSITION, because the outer
      // edges of a tree need not respect them.
      map_.parts.push_back(
          {std::max<int64_t>(d.low, 1), std::min(d.high, LAST_POSITION), leaf, -1, d.page, d.why});
    }
    cell_reader cells(image_, map_.owner);
    rm_record_row row;
    for (const rm_tree_leaf &l : records_tree_.leaves) {
      rm_tree_page t;
      rm_read_tree_page(image_, l.page, &t);
      uint32_t taken = 0;
      cells.each(l.page, [&](uint16_t slot, int64_t rowid, const values_t &v) {
        if (!rm_record_row_of(rowid, v, true, &row)) return;
        map_.cells.push_back({rowid, l.page, slot, true});
        ++taken;
      });
      // Counts both cells that cannot be decoded and rows that decode but lack a record's columns:
      // a leaf of 40 cells with 37 taken has 3 bad ones.
      const uint32_t bad = t.cells - taken;
      if (!bad) continue;
      map_.damaged_pages.push_back({l.page, bad});
      map_.parts.push_back({std::max<int64_t>(l.low, 1), std::min(l.high, LAST_POSITION), true, bad,
                            l.page,
                            "is damaged: " + std::to_string(bad) + " of its " +
                                std::to_string(t.cells) + " records cannot be read"});
    }
    for (uint32_t page = 2; page <= image_.pages(); ++page) {
      rm_tree_page t;
      if (map_.owner[page] != OWNER_NONE || rm_read_tree_page(image_, page, &t) ||
          t.type != PAGE_TABLE_LEAF)
        continue;
      uint32_t shaped = 0;
      const uint32_t bad = cells.each(page, [&](uint16_t slot, int64_t rowid, const values_t &v) {
        // Strict shape is asked for here, unlike on the tree's own leaves, because nothing but the
        // shape says that this page belongs to the records.
        if (shape_of_row(rowid, v) != T_RECORD) return;
        ++shaped;
        if (map_.by_shape) map_.cells.push_back({rowid, page, slot, false});
      });
      if (!shaped) continue;
      // One fitting row is enough to claim the page, even when its cells are not kept because the
      // tree was read down to its leaves.
      map_.owner[page] = OWNER_RECORDS;
      if (!map_.by_shape) {
        ++map_.passed_over_pages;
        continue;
      }
      ++map_.shape_pages, map_.shape_bad_cells += bad;
      if (bad) map_.damaged_pages.push_back({page, bad});
    }
    // The sort must be stable: cells from the tree were appended first, so where a position comes
    // twice the tree's cell stays ahead of the one found by shape.
    std::stable_sort(
        map_.cells.begin(), map_.cells.end(),
        [](const rm_record_cell &a, const rm_record_cell &b) { return a.position < b.position; });
    std::sort(map_.parts.begin(), map_.parts.end(),
              [](const rm_damaged_part &a, const rm_damaged_part &b) { return a.low < b.low; });
    std::sort(map_.damaged_pages.begin(), map_.damaged_pages.end());
  }

  // The index entries: every page of the index's tree, and, where it is
  // missing or damaged, every index page nothing claims, by their shape.
  void read_index() {
    map_.index_whole = roots_.count(T_INDEX) && index_tree_.damage.empty();
    std::vector<uint32_t> pages;
    for (const rm_tree_leaf &l : index_tree_.leaves) pages.push_back(l.page);
    // Interior pages of an index tree carry entries that are not repeated on the leaves, so
    // leaving them out would lose entries.
    pages.insert(pages.end(), index_tree_.interiors.begin(), index_tree_.interiors.end());
    if (!map_.index_whole)
      for (uint32_t page = 2; page <= image_.pages(); ++page) {
        rm_tree_page t;
        if (map_.owner[page] == OWNER_NONE && !rm_read_tree_page(image_, page, &t) &&
            (t.type == PAGE_INDEX_LEAF || t.type == PAGE_INDEX_INTERIOR))
          pages.push_back(page);
      }
    cell_reader cells(image_, map_.owner);
    for (const uint32_t page : pages) {
      const bool in_tree = map_.owner[page] == OWNER_INDEX;
      bool any = false;
      cells.each(page, [&](uint16_t, int64_t, const values_t &v) {
        if (shape_of_entry(v) != T_INDEX) return;
        const int64_t key = v[0].integer, position = v[3].integer;
        // These limits make the casts to 16 and 32 bits below lossless.
        if (key < 0 || key >= RM_MAX_KEYS || position < 1 || position > LAST_POSITION) return;
        any = true;
        std::string_view value = v[1].bytes;
        if (cells.spilled()) {
          // The entry holds only a view, so a spilled value needs an owner that lives as long as
          // the map. A deque does not move its elements when it grows, so earlier views stay
          // valid; in a vector, short strings would move and leave them dangling.
          map_.spilled.push_back(std::string(value));
          value = map_.spilled.back();
        }
        map_.entries.push_back(
            {value, v[2].integer, static_cast<uint32_t>(position), static_cast<uint16_t>(key)});
      });
      cells.clear_spill();
      if (any && !in_tree) map_.owner[page] = OWNER_INDEX;
    }
    std::sort(map_.entries.begin(), map_.entries.end(),
              [](const rm_index_entry &a, const rm_index_entry &b) {
                // Values compare as unsigned bytes and a prefix sorts first, so 01 comes before 01
                // 00, and 7F before 80. The position settles what is left, which makes the order
                // independent of the order in which pages were read.
                if (a.key != b.key) return a.key < b.key;
                if (const int c = a.value.compare(b.value)) return c < 0;
                if (a.sequence != b.sequence) return a.sequence < b.sequence;
                return a.position < b.position;
              });
  }

  // The rows of rm_file, rm_segment and rm_key, and the layout they make.
  void read_layout() {
    cell_reader cells(image_, map_.owner);
    const auto leaves = [&](table_kind kind) -> const std::vector<uint32_t> & {
      return small_leaves_[kind];
    };
    for (const uint32_t page : leaves(T_FILE))
      cells.each(page, [&](uint16_t, int64_t rowid, const values_t &v) {
        // Looser than shape_of_row, which wants integers throughout: a row with one damaged value
        // is still taken, so that the damage can be named. Only the first such row counts.
        if (rows_.file || rowid != 1 || v.size() != 8 || !is(v[0], rm_record_value::NUL)) return;
        rows_.file = true;
        for (int i = 0; i < 7; ++i) {
          const rm_record_value &x = v[static_cast<size_t>(i) + 1];
          // A value that is no number is out of every range.
          rows_.values[i] = is(x, rm_record_value::INTEGER) ? x.integer : -1;
        }
        rows_.page_size_kind = v[3].kind;
        rows_.page_size_words = rm_stored_words(v[3]);
      });
    for (const uint32_t page : leaves(T_SEGMENT)) {
      rows_.segments_read = true;
      cells.each(page, [&](uint16_t, int64_t, const values_t &v) {
        if (shape_of_entry(v) != T_SEGMENT) return;
        std::vector<int64_t> five;
        for (size_t i = 2; i < 7; ++i) five.push_back(v[i].integer);
        // emplace keeps the row met first, so a second row for the same key and segment number is
        // ignored.
        rows_.segments.emplace(std::make_pair(v[0].integer, v[1].integer), five);
      });
    }
    for (const uint32_t page : leaves(T_KEY)) {
      rows_.keys_read = true;
      cells.each(page, [&](uint16_t, int64_t rowid, const values_t &v) {
        if (v.size() == 2) rows_.distinct.emplace(rowid, v[1]);
      });
    }
    build_layout();
  }

  void build_layout() {
    if (!rows_.file) {
      map_.layout_lost = "its row of the layout (rm_file) is lost";
      return;
    }
    // Each early return below leaves layout_source at LAYOUT_NONE and gives the reason in
    // layout_lost; the source is set only once every check has passed.
    const int64_t *f = rows_.values;
    const int64_t record_length = f[0], variable = f[1], page_size = f[2], keys = f[3];
    if (keys < 1 || keys > RM_MAX_KEYS || record_length < 1 || record_length > 0xFFFF ||
        (variable != 0 && variable != 1)) {
      map_.layout_lost = "its row of the layout (rm_file) is damaged";
      return;
    }
    // Valid sizes are the multiples of 512 from 512 to 4096. A damaged one does not cost the
    // layout, because no later step here needs it.
    map_.page_size_damaged = rows_.page_size_kind != rm_record_value::INTEGER || page_size < 512 ||
                             page_size > 4096 || page_size % 512 != 0;
    if (map_.page_size_damaged)
      map_.damage.push_back("its page size is damaged (" + rows_.page_size_words + ")");
    std::vector<uint8_t> block(LAYOUT_HEADER_BYTES);
    // Writes the low byte first: 300 becomes 2C 01.
    const auto put16 = [](uint8_t *p, int64_t v) {
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
    };
    put16(block.data(), record_length);
    // A valid size stands in for the damaged one so that the block can be parsed on account of its
    // keys; page_size is set to 0 afterwards to show that it is not known.
    put16(block.data() + 2, map_.page_size_damaged ? 4096 : page_size);
    put16(block.data() + 4, keys);
    put16(block.data() + 10, variable ? FILE_VARIABLE : 0);
    // Every key's segments, numbered from 0 without a gap; the flag of a
    // further segment is the rows' own.
    for (int64_t k = 0; k < keys; ++k) {
      for (int64_t s = 0;; ++s) {
        const auto found = rows_.segments.find({k, s});
        // The first missing number ends the key. Only a missing segment 0 is an error here; a gap
        // further on is caught by the count after the loop.
        if (found == rows_.segments.end()) {
          if (s == 0) {
            map_.layout_lost = rows_.segments.empty()
                                   ? "its rows of the keys' segments (rm_segment) are lost"
                                   : "key " + std::to_string(k) + " has no segment";
            return;
          }
          break;
        }
        const std::vector<int64_t> &v = found->second;  // position, length, flags, ext, null
        uint8_t seg[LAYOUT_SEGMENT_BYTES] = {};
        // Checked before packing, since put16 and the byte casts would silently cut off larger
        // numbers: a length of 257 would otherwise have to be told from 1 by someone else.
        if (v[0] < 1 || v[0] > 0xFFFF || v[1] < 1 || v[1] > 255 || v[2] < 0 || v[2] > 0xFFFF ||
            v[3] < 0 || v[3] > 255 || v[4] < 0 || v[4] > 255) {
          map_.layout_lost = "a segment of key " + std::to_string(k) + " is damaged";
          return;
        }
        put16(seg, v[0]);
        put16(seg + 2, v[1]);
        put16(seg + 4, v[2]);
        seg[10] = static_cast<uint8_t>(v[3]);
        seg[11] = static_cast<uint8_t>(v[4]);
        block.insert(block.end(), seg, seg + LAYOUT_SEGMENT_BYTES);
      }
    }
    // Finds rows the loop never reached. If key 0 has segments 0 and 2, one segment is packed but
    // two rows exist; a row for a key beyond the key count shows up the same way.
    if ((block.size() - LAYOUT_HEADER_BYTES) / LAYOUT_SEGMENT_BYTES != rows_.segments.size()) {
      map_.layout_lost = "its rows of the keys' segments (rm_segment) do not fit its keys";
      return;
    }
    if (block.size() > 0xFFFF ||
        rm_parse_layout_block(block.data(), static_cast<uint16_t>(block.size()), &map_.layout) !=
            0) {
      map_.layout_lost = "its layout (rm_file, rm_segment) is not one that create makes";
      return;
    }
    // The layout must read back as the rows: each key with its own segments.
    for (size_t k = 0; k < map_.layout.keys.size(); ++k)
      for (size_t s = 0; s <= map_.layout.keys[k].segments.size(); ++s) {
        // The inner loop goes one past the last segment, so both a missing and a surplus row show.
        // With rows (0,0), (0,1) and (1,0), a layout that gives key 0 a single segment fails at s
        // = 1, where a row exists but no segment does.
        const bool row = rows_.segments.count({static_cast<int64_t>(k), static_cast<int64_t>(s)});
        if (row != (s < map_.layout.keys[k].segments.size())) {
          map_.layout_lost = "its rows of the keys' segments (rm_segment) do not fit its keys";
          // The parser has already filled the layout, so it is emptied again to go with
          // layout_lost.
          map_.layout = rm_layout{};
          return;
        }
      }
    map_.layout_source = LAYOUT_OF_FILE;
    if (map_.page_size_damaged) map_.layout.page_size = 0;
    const int64_t records = f[4];
    map_.records = records >= 0 && records <= LAST_POSITION ? records : -1;
    if (map_.records < 0) map_.damage.push_back("its count of records is damaged");
    // Comes after the count of records is set, because read_distinct uses that count for keys
    // without duplicates.
    read_distinct();
  }

  void read_distinct() {
    const size_t keys = map_.layout.keys.size();
    map_.distinct.assign(keys, -1);
    for (const auto &[k, value] : rows_.distinct) {
      // The sign is tested first, since a negative number cast to unsigned would turn into a huge
      // one.
      const bool known = k >= 0 && static_cast<uint64_t>(k) < keys;
      const std::string key = "key " + std::to_string(k);
      if (!known)
        map_.damage.push_back("a count of distinct values is stored for a key it does not have (" +
                              std::to_string(k) + ")");
      else if (!map_.layout.keys[static_cast<size_t>(k)].duplicates)
        map_.damage.push_back(key +
                              " allows no duplicates, yet a count of distinct values is stored "
                              "for it");
      else if (value.kind != rm_record_value::INTEGER || value.integer < 0 ||
               value.integer > LAST_POSITION)
        map_.damage.push_back(key + "'s count of distinct values is damaged (" +
                              rm_stored_words(value) + ")");
      else
        map_.distinct[static_cast<size_t>(k)] = value.integer;
    }
    for (size_t k = 0; k < keys; ++k) {
      if (!map_.layout.keys[k].duplicates) {
        // Without duplicates each record has its own value, so the count equals that of the
        // records, and is -1 when that is unknown.
        map_.distinct[k] = map_.records;
        continue;
      }
      // Reported only if a leaf of rm_key was reached; when the whole table is lost, the counts
      // just stay at -1.
      if (!rows_.distinct.count(static_cast<int64_t>(k)) && rows_.keys_read)
        map_.damage.push_back("key " + std::to_string(k) +
                              "'s count of distinct values is missing");
    }
  }
};

}  // namespace

bool rm_record_row_of(int64_t rowid, const std::vector<rm_record_value> &values, bool loose,
                      rm_record_row *out) {
  if (values.size() < RM_RECORD_COLUMNS_READ || !is(values[0], rm_record_value::NUL)) return false;
  // The strict test also holds the rowid to 1 to LAST_POSITION; with `loose` neither that nor the
  // kinds of the later columns are checked. On false, `out` is left as it was.
  if (!loose && shape_of_row(rowid, values) != T_RECORD) return false;
  out->position = rowid;
  out->version = values[1];
  out->sequences = values[2];
  out->data = values[3];
  return true;
}

// Results are appended to the map's lists and nothing is cleared first, so `map` should be a fresh
// one.
void rm_map_pages(const rm_page_image &image, rm_salvage_map *map) {
  mapper(image, *map).run();
}

bool rm_take_layout(rm_salvage_map *map, const rm_layout *layout) {
  if (layout) {
    map->layout = *layout;
    map->layout_source = LAYOUT_OF_OTHER;
  } else {
    // The length every record has, when they all have one.
    cell_reader cells(*map->image, map->owner);
    // The map holds only where each cell lies, so the cells are read again here, which needs the
    // image that rm_map_pages stored. in_tree is passed as `loose`, so each cell is judged by the
    // same rule as when it was mapped.
    rm_record_row row;
    size_t length = 0;
    bool one = true;
    for (const rm_record_cell &c : map->cells) {
      if (!cells.read(c.page, c.slot) ||
          !rm_record_row_of(c.position, cells.values(), c.in_tree, &row) ||
          row.data.kind != rm_record_value::BLOB)
        continue;
      const size_t n = row.data.bytes.size();
      // Lengths 80, 80, 80 give 80, while 80, 81, 80 clear `one` for good. Cells that cannot be
      // read were skipped above and do not upset the agreement.
      if (length && n != length) one = false;
      length = n;
    }
    // The length must fit the 16 bits of record_length. Returning here leaves the map untouched.
    if (!one || length == 0 || length > 0xFFFF) return false;
    rm_layout l{};
    l.record_length = static_cast<uint16_t>(length);
    l.page_size = 0;
    l.keys.push_back(rm_key{{rm_segment{1, 1, 0, TYPE_STRING, 0, 0}}, true, false, 1});
    map->layout = l;
    map->layout_source = LAYOUT_OF_RECORDS;
  }
  const size_t keys = map->layout.keys.size();
  // Stored counts belong to the file's own keys, so none is carried over to a layout that came
  // from elsewhere.
  map->distinct.assign(keys, -1);
  return true;
}

std::string rm_stored_words(const rm_record_value &v) {
  switch (v.kind) {
    case rm_record_value::NUL:
      return "NULL";
    case rm_record_value::INTEGER:
      return std::to_string(v.integer);
    case rm_record_value::REAL:
      return std::to_string(v.real);
    case rm_record_value::TEXT:
      return v.bytes.size() <= 20 ? std::string(v.bytes)
                                  : std::string(v.bytes.substr(0, 20)) + "...";
    case rm_record_value::BLOB:
      return rm_value_words(v.bytes);
  }
  return {};
}

std::string rm_value_words(std::string_view encoded) {
  std::string_view text = encoded;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  // A value of nothing but zero bytes is empty by now and goes to hexadecimal. A quote inside
  // would be mistaken for the closing one, so it rules out the text form too.
  const bool printable = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '\'';
  });
  if (printable) return "'" + std::string(text.substr(0, 40)) + (text.size() > 40 ? "...'" : "'");
  static const char digits[] = "0123456789abcdef";
  std::string out = "x'";
  // Takes the bytes of `encoded`, with their trailing zeros: 41 42 00 00 is shown as 'AB', but 01
  // 00 as x'0100'. The unsigned type keeps c >> 4 between 0 and 15.
  for (const unsigned char c : encoded.substr(0, 32)) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + (encoded.size() > 32 ? "...'" : "'");
}

bool rm_damaged_record_file(const char *name, std::string *what) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; fstat then turns away whatever is no regular file.
  const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
    close(fd);
    return false;
  }
  // The whole file, read once: the pages of a file that open refuses.
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    // A file that shrinks or fails partway ends the loop, and the bytes are cut to what was really
    // read.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(done);
  const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
  uint32_t page_size = rm_header_page_size(p, bytes.size());
  // The header's page size is used only if it fits the pages well enough; otherwise the size is
  // worked out from the bytes themselves.
  if (!page_size || rm_page_size_fit(p, bytes.size(), page_size, nullptr) < 0.5)
    page_size = rm_probe_page_size(p, bytes.size());
  rm_page_image image;
  if (!page_size || !image.open(p, bytes.size(), page_size, 0)) return false;
  rm_salvage_map map;
  rm_map_pages(image, &map);
  // Another program's table can happen to have rows of a record's shape, so records alone prove
  // nothing: index entries must be found with them, unless the schema or the layout speaks for the
  // file.
  const bool ours = map.schema_read || (!map.cells.empty() && !map.entries.empty()) ||
                    map.layout_source == LAYOUT_OF_FILE;
  if (!ours) return false;
  uint8_t header[RM_SQLITE_HEADER_BYTES] = {};
  // The buffer starts as zeros and the copy is limited, so a file shorter than the header is not
  // read past its end.
  std::memcpy(header, p, std::min(bytes.size(), sizeof header));
  // Only the first failing test is named, from the header inward to the schema, the layout and
  // single values. The last branch is reached when the map itself found nothing wrong.
  if (!image.has_header())
    *what = std::all_of(p, p + std::min<size_t>(bytes.size(), 100), [](uint8_t b) { return !b; })
                ? "its first page holds only zeros"
                : "its header is damaged";
  else if (!rm_record_file_header(header))
    *what = "its header does not say it is a record file";
  else if (!map.schema_read)
    *what = "its schema is damaged";
  else if (map.layout_source != LAYOUT_OF_FILE)
    *what = map.layout_lost.empty() ? "its layout is damaged" : map.layout_lost;
  else if (!map.damage.empty())
    *what = map.damage.front();
  else
    *what = "its schema or layout is not the record manager's";
  return true;
}
