// What the pages of a record file hold, found without SQLite, for the
// salvage (recman/salvage.cpp), for stat and check of a file that open
// refuses, and for open's word on such a file: damaged, or no record file.
//
// The map reads the file's own schema (the tree of page 1) for the root of
// each table. Where the schema cannot be read, or does not name a table, the
// table's tree is found by the shape of its rows: the pages that no other
// page points to are the roots, and each is known by what its first row
// holds (a record's four values, an index entry's four, the file's row of
// eight numbers...). Of two trees of one shape the larger is taken: what
// lies on the other is an older page that the file gave up.
//
// A row of rm_record is read by its first four columns (position, version,
// sequences, data); columns that a later schema adds after them are not
// read, and the version is not looked at but for its kind, so that nothing
// depends on what a version holds.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "recman/layout.h"
#include "recman/page_scan.h"

// A row of rm_record, as a cell holds it: its first four columns.
constexpr size_t RM_RECORD_COLUMNS_READ = 4;
struct rm_record_row {
  int64_t position = 0;  // the rowid
  rm_record_value version, sequences, data;
};
// Reads a record row from a cell's values; false when it does not have the
// record's shape: at least four values, the first NULL (the rowid stands for
// it), the data a byte string or, when `loose` (a page of the records' own
// tree, whose every row is a record, however damaged), anything.
bool rm_record_row_of(int64_t rowid, const std::vector<rm_record_value> &values, bool loose,
                      rm_record_row *out);

// A record's cell on a page.
struct rm_record_cell {
  int64_t position;
  uint32_t page;
  uint16_t slot;
  bool in_tree;  // on a leaf of the records' tree, not found by its shape
};

// An entry of rm_index: key number, encoded value, duplicate sequence, position.
struct rm_index_entry {
  std::string_view value;
  int64_t sequence;
  uint32_t position;
  uint16_t key;
};

// What claims a page.
enum : uint8_t { OWNER_NONE, OWNER_RECORDS, OWNER_INDEX, OWNER_OTHER, OWNER_FREE };

// Where the layout came from.
enum rm_layout_source {
  LAYOUT_NONE,        // not found: the file's rows are lost, and no other file was given
  LAYOUT_OF_FILE,     // the file's own rows
  LAYOUT_OF_OTHER,    // another file of the same layout
  LAYOUT_OF_RECORDS,  // a record length that every record found has, and no key
};

// A part of the records' tree that could not be read: a leaf page (its
// records, all or some, cannot be read) or a page above the leaves (the
// records below it are looked for by their shape).
struct rm_damaged_part {
  int64_t low, high;  // the positions below it
  bool leaf;
  int64_t unread;  // a leaf's records that cannot be read; -1 when not known
  uint32_t page;
  std::string state;  // "holds only zeros", ...
};

struct rm_salvage_map {
  const rm_page_image *image = nullptr;
  std::vector<uint8_t> owner;  // per page: OWNER_...

  // The schema: whether page 1 gave it, and what it lacked or where the
  // tables were found instead, in words.
  bool schema_read = false;
  std::vector<std::string> found;

  // The records: their cells, in position order (a position may come twice:
  // on the tree and on a page found by shape), the damaged parts of their
  // tree, whether pages were read by shape (then what is not found may lie
  // on a page that was not recognised), and pages passed over (records on
  // pages the whole tree does not reach: given-up pages).
  std::vector<rm_record_cell> cells;
  std::vector<rm_damaged_part> parts;
  bool by_shape = false;
  uint32_t shape_pages = 0, shape_bad_cells = 0, passed_over_pages = 0;
  std::vector<std::pair<uint32_t, uint32_t>> damaged_pages;  // page, cells that cannot be read

  // The index entries of every key, in (key, value, sequence) order, and
  // whether they are all there is: the index's tree was read whole.
  std::vector<rm_index_entry> entries;
  bool index_whole = false;
  std::deque<std::string> spilled;  // payloads of entries that spill onto overflow pages

  // The layout, and what the file's rows give besides.
  rm_layout layout{};
  rm_layout_source layout_source = LAYOUT_NONE;
  int64_t records = -1;           // the file's count of records, -1 when damaged or lost
  std::vector<int64_t> distinct;  // per key: its stored count of distinct values, or -1
  bool page_size_damaged = false;
  std::vector<std::string> damage;  // damaged values that no record needs, in words
  std::string layout_lost;          // why the file's own layout cannot be read
};

// Maps the pages of `image` (which must outlive the map).
void rm_map_pages(const rm_page_image &image, rm_salvage_map *map);

// Takes `layout` for the file whose own layout is lost (LAYOUT_OF_OTHER), or,
// with null, the record length that every record found has, if they agree
// (LAYOUT_OF_RECORDS, with one key over the record's first byte, which the
// salvage does not use). False when neither can be had.
bool rm_take_layout(rm_salvage_map *map, const rm_layout *layout);

// Whether the file `name`, which open refuses as no record file, shows the
// record manager's tables in its pages: a damaged record file. `what` says
// what is damaged, in words. Reads the file as it lies, never through SQLite.
bool rm_damaged_record_file(const char *name, std::string *what);

// A stored value in words, for a message: a number, a text (at most 20
// characters of it), bytes as rm_value_words gives them.
std::string rm_stored_words(const rm_record_value &v);

// A key value (encoded, as an index holds it) in words: quoted text when it
// is printable (a zstring's end dropped), else hexadecimal.
std::string rm_value_words(std::string_view encoded);
