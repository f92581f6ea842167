// The pages of an SQLite database read without SQLite, for the salvage: the
// b-tree pages, cells, records and overflow chains of SQLite's file format
// (SQLite's "Database File Format" document), so that records on pages that
// the database's own trees no longer reach can still be read. Every byte is
// hostile: each offset, length, page number and chain is checked against the
// page and the file before it is used, and a page that is visited twice ends
// that branch, so that any file, however crafted, is read in bounded time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The page size that an SQLite header gives (bytes 16-17), or 0 when the
// bytes do not begin with SQLite's magic or the size is not one SQLite makes.
uint32_t rm_header_page_size(const uint8_t *bytes, size_t size);

// The page size the pages themselves show: the power of two from 512 to
// 65536 at whose multiples the most b-tree pages begin, counted against the
// places looked at (so that a smaller size, which also finds every page of a
// larger one, loses). 0 when no size finds any.
uint32_t rm_probe_page_size(const uint8_t *bytes, size_t size);
// The share of the pages of `n` bytes that begin like b-tree pages, of those
// that are not all zeros, and their number (`found`). Both look at the first
// RM_PROBE_BYTES only.
double rm_page_size_fit(const uint8_t *bytes, size_t size, uint32_t n, size_t *found);
constexpr size_t RM_PROBE_BYTES = size_t{16} << 20;

// A database image: the bytes of a whole database file, in memory.
class rm_page_image {
 public:
  // Takes the bytes as pages of `page_size` bytes (a power of two from 512
  // to 65536), of which `reserved` at the end of each are not used (the
  // usable part at least 480 bytes); false otherwise, or for less than a page.
  bool open(const uint8_t *bytes, size_t size, uint32_t page_size, uint32_t reserved);
  uint32_t page_size() const { return page_size_; }
  uint32_t pages() const { return pages_; }
  uint32_t usable() const { return usable_; }
  // Page n (1 to pages()), or null.
  const uint8_t *page(uint32_t n) const;
  // A 4-byte big-endian number of the database header (100 bytes).
  uint32_t header_number(size_t offset) const;
  // Whether page 1 begins with SQLite's magic.
  bool has_header() const;
  // The page that holds the file's lock bytes, which is never used (0 when
  // the file does not reach it).
  uint32_t lock_byte_page() const { return lock_byte_page_; }

 private:
  const uint8_t *bytes_ = nullptr;
  uint32_t page_size_ = 0, usable_ = 0, pages_ = 0, lock_byte_page_ = 0;
};

// The b-tree page types.
constexpr uint8_t PAGE_INDEX_INTERIOR = 0x02, PAGE_TABLE_INTERIOR = 0x05, PAGE_INDEX_LEAF = 0x0A,
                  PAGE_TABLE_LEAF = 0x0D;

// A b-tree page's header, checked: the cell pointers lie on the page.
struct rm_tree_page {
  const uint8_t *bytes = nullptr;  // the page
  uint8_t type = 0;
  uint16_t cells = 0;
  uint32_t right = 0;                 // interior pages: the right-most child
  const uint8_t *pointers = nullptr;  // the cell pointer array
  size_t cells_start = 0;             // where cell content may begin: after the array
};
// Reads the header of page n; null when it is no b-tree page, with the
// reason in words (a page of zeros, an unknown type, cells off the page).
const char *rm_read_tree_page(const rm_page_image &image, uint32_t n, rm_tree_page *out);

// A cell of a table leaf page: its key (the rowid) and its payload, from the
// page or, when it spills, gathered from its overflow pages (into `spill`).
// `owner` (one byte per page, 0 for a page nothing claims) limits the
// overflow pages to those nothing else claims; `max_payload` bounds what a
// cell may hold. False when the cell cannot be read whole.
bool rm_read_table_cell(const rm_page_image &image, const rm_tree_page &page, uint16_t index,
                        const std::vector<uint8_t> &owner, size_t max_payload, int64_t *rowid,
                        std::string_view *payload, std::string &spill);
// A cell of an index page, leaf or interior (whose cells hold entries too):
// its payload, as rm_read_table_cell reads it.
bool rm_read_index_cell(const rm_page_image &image, const rm_tree_page &page, uint16_t index,
                        const std::vector<uint8_t> &owner, size_t max_payload,
                        std::string_view *payload, std::string &spill);
// The child pages an interior page names (its cells' and its right-most
// pointer), as far as its cells lie on the page; none for a leaf.
void rm_children(const rm_page_image &image, const rm_tree_page &page, std::vector<uint32_t> &out);

// One value of a record: its serial type's kind and content.
struct rm_record_value {
  enum kind_t { NUL, INTEGER, REAL, TEXT, BLOB } kind = NUL;
  int64_t integer = 0;
  double real = 0;
  std::string_view bytes;  // TEXT, BLOB
};
// Reads a record (a header of serial types, then the values); false unless
// the payload is exactly one record of at most `columns` values, into `out`.
bool rm_read_record(std::string_view payload, size_t columns, std::vector<rm_record_value> &out);
// The most values a record of the record manager's tables holds, with room
// for columns that later versions of the schema add.
constexpr size_t RM_MOST_COLUMNS = 32;

// What the walk of a table's tree found: its leaf pages, each with the keys
// its place in the tree allows, and the pages of the tree it could not read.
struct rm_tree_leaf {
  uint32_t page;
  int64_t low, high;  // the keys the leaf may hold, both included
  int depth;          // 1 for the root
};
struct rm_tree_damage {
  uint32_t page;
  int64_t low, high;  // the keys below it
  int depth;
  std::string why;  // "holds only zeros", ...
};
struct rm_tree_map {
  std::vector<rm_tree_leaf> leaves;
  std::vector<uint32_t> interiors;  // the pages above the leaves, each read whole
  std::vector<rm_tree_damage> damage;
};
// Walks the tree whose root is page `root`, marks each page it reaches with
// `mark` in `owner` (a page already marked is not entered again), and, with
// a map, keeps the leaves and the damage of a table's tree.
void rm_walk_tree(const rm_page_image &image, uint32_t root, uint8_t mark,
                  std::vector<uint8_t> &owner, rm_tree_map *map);
// Marks the pages of the freelist, as far as its trunk pages can be read.
void rm_walk_freelist(const rm_page_image &image, uint8_t mark, std::vector<uint8_t> &owner);
