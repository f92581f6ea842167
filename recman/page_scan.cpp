/*
 * Reads SQLite database pages straight from a block of bytes, without going through SQLite, so
 * that records can be had from a damaged file. The page size comes from the header or, failing
 * that, from a probe of the bytes; an opened image then hands out pages by number. Walks over
 * trees and the freelist enter their mark for a page in the caller's `owner` list, and the cell
 * readers refuse overflow pages that have a mark there, so the walks belong before the reading of
 * cells. Damage is answered with false, null or a phrase, not with an exception.
 */
#include "recman/page_scan.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t *p) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads a varint that lies before `end`; false when it does not.
bool get_varint(const uint8_t *p, const uint8_t *end, uint64_t *value, size_t *length) {
  uint64_t v = 0;
  for (size_t i = 0; i < 9; ++i) {
    // Tested for each byte, so a varint cut off by the end of the page or record fails instead of
    // being read past it.
    if (p + i >= end) return false;
    // The ninth byte gives all eight of its bits, the eight before it seven each: 8 * 7 + 8 = 64.
    if (i == 8) {
      *value = v << 8 | p[8];
      *length = 9;
      return true;
    }
    // Seven bits a byte, high ones first: 0x81 0x00 gives 1, then 1 << 7 | 0 = 128.
    v = v << 7 | (p[i] & 0x7F);
    if (!(p[i] & 0x80)) {
      *value = v;
      *length = i + 1;
      return true;
    }
  }
  return false;
}

// A big-endian two's complement integer of `length` bytes (1 to 8).
int64_t get_integer(const uint8_t *p, size_t length) {
  uint64_t u = 0;
  for (size_t i = 0; i < length; ++i) u = u << 8 | p[i];
  // Carries the sign into the upper bytes: the single byte 0xFF becomes -1, not 255. Eight bytes
  // need none of this, and a shift by 64 would be undefined.
  if (length < 8 && (p[0] & 0x80)) u |= ~uint64_t{0} << (8 * length);
  return static_cast<int64_t>(u);
}

bool all_zero(const uint8_t *p, size_t size) {
  return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

// The deepest a tree can be: SQLite's own cursors go no deeper than 20.
constexpr int MAX_DEPTH = 40;

}  // namespace

uint32_t rm_header_page_size(const uint8_t *bytes, size_t size) {
  static const char magic[] = "SQLite format 3";
  // The 16 bytes compared include the literal's closing zero byte, which is part of the file's
  // signature.
  if (!bytes || size < 100 || std::memcmp(bytes, magic, sizeof magic) != 0) return 0;
  uint32_t page_size = get16(bytes + 16);
  // 65536 does not fit in the two bytes of the field, so the format writes it as 1.
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return 0;
  return page_size;
}

namespace {

// Whether the bytes at p (a page of `size` bytes, `header` of them the
// database header) begin like a b-tree page: a known type, its cell pointer
// array and cell content area on the page, its first cell where the area says.
bool looks_like_tree_page(const uint8_t *p, size_t size, size_t header) {
  const uint8_t type = p[header];
  if (type != PAGE_INDEX_INTERIOR && type != PAGE_TABLE_INTERIOR && type != PAGE_INDEX_LEAF &&
      type != PAGE_TABLE_LEAF)
    return false;
  const bool interior = type == PAGE_INDEX_INTERIOR || type == PAGE_TABLE_INTERIOR;
  // An interior page's header is four bytes longer, for the number of its rightmost child.
  const size_t array = header + (interior ? 12 : 8), cells = get16(p + header + 3);
  size_t content = get16(p + header + 5);
  if (content == 0) content = 65536;
  // A page without cells is refused too: it offers too little to tell a tree page from chance
  // bytes.
  if (cells == 0 || array + 2 * cells > size || content > size || content < array + 2 * cells)
    return false;
  for (size_t i = 0; i < cells; ++i) {
    const size_t at = get16(p + array + 2 * i);
    if (at < content || at >= size) return false;
  }
  return p[header + 7] <= 60;  // fragmented bytes: SQLite keeps them at 60 or less
}

}  // namespace

// The share, 0 to 1, of the pages of `n` bytes that look like tree pages, among those within the
// first RM_PROBE_BYTES that are not all zeros; 0 when there are none to judge. `found` may be
// null.
double rm_page_size_fit(const uint8_t *bytes, size_t size, uint32_t n, size_t *found) {
  size_t looked = 0, tree = 0;
  const size_t end = std::min(size, RM_PROBE_BYTES);
  // Starts at the second page, since the first has the database header before its tree header.
  for (size_t at = n; at + n <= end; at += n) {
    // Zeroed pages count neither for nor against a size.
    if (all_zero(bytes + at, n)) continue;
    ++looked;
    tree += looks_like_tree_page(bytes + at, n, 0);
  }
  if (found) *found = tree;
  return looked ? static_cast<double>(tree) / static_cast<double>(looked) : 0;
}

uint32_t rm_probe_page_size(const uint8_t *bytes, size_t size) {
  uint32_t best = 0;
  double best_score = 0;
  for (uint32_t n = 512; n <= 65536; n *= 2) {
    size_t found = 0;
    // Share times count, so that a size must explain both most of the pages and many of them. If 4
    // of 4 pages fit at one size the score is 4; if the same 4 fit among 8 at half that size it is
    // 0.5 * 4 = 2. On a tie the smaller size stays.
    const double score = rm_page_size_fit(bytes, size, n, &found) * static_cast<double>(found);
    if (found && score > best_score) best = n, best_score = score;
  }
  return best;
}

// Keeps the pointer and copies nothing, so the bytes must outlive the image. A refused call leaves
// the image as it was. `reserved` is the space at the end of each page that SQLite leaves unused;
// at least 480 bytes must remain.
bool rm_page_image::open(const uint8_t *bytes, size_t size, uint32_t page_size, uint32_t reserved) {
  if (!bytes || page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0 ||
      reserved >= page_size || page_size - reserved < 480)
    return false;
  // A partial page at the end is dropped, and the count is capped so that it fits in 32 bits.
  const size_t pages = std::min<size_t>(size / page_size, 0xFFFFFFFEu);
  if (pages == 0) return false;
  bytes_ = bytes;
  page_size_ = page_size;
  usable_ = page_size - reserved;
  pages_ = static_cast<uint32_t>(pages);
  // SQLite keeps the page holding byte 0x40000000 for file locks and stores no content there. With
  // pages of 4096 bytes that is 262144 + 1 = page 262145; an image that ends sooner has 0 here.
  const uint32_t lock = 0x40000000u / page_size + 1;
  lock_byte_page_ = lock <= pages_ ? lock : 0;
  return true;
}

bool rm_page_image::has_header() const {
  // The second test still recognises a header whose signature is whole but whose page size field
  // is damaged.
  return rm_header_page_size(bytes_, page_size_) != 0 ||
         (bytes_ && std::memcmp(bytes_, "SQLite format 3", 16) == 0);
}

const uint8_t *rm_page_image::page(uint32_t n) const {
  if (n == 0 || n > pages_) return nullptr;
  // Pages count from 1. The multiplication is done in size_t, as 32 bits would overflow in an
  // image of 4 GiB or more.
  return bytes_ + static_cast<size_t>(n - 1) * page_size_;
}

uint32_t rm_page_image::header_number(size_t offset) const {
  return offset + 4 <= 100 ? get32(bytes_ + offset) : 0;
}

// Answers null on success, else a phrase that completes a sentence about the page. `out` is filled
// only on success, and its pointers lead into the image.
const char *rm_read_tree_page(const rm_page_image &image, uint32_t n, rm_tree_page *out) {
  const uint8_t *p = image.page(n);
  if (!p) return "lies beyond the end of the file";
  // The first page's tree header follows the 100-byte database header, yet its cell offsets still
  // count from the start of the page.
  const size_t header = n == 1 ? 100 : 0, usable = image.usable();
  const uint8_t type = p[header];
  if (type != PAGE_INDEX_INTERIOR && type != PAGE_TABLE_INTERIOR && type != PAGE_INDEX_LEAF &&
      type != PAGE_TABLE_LEAF)
    return all_zero(p, usable) ? "holds only zeros" : "is not a page of a table or index";
  const bool interior = type == PAGE_INDEX_INTERIOR || type == PAGE_TABLE_INTERIOR;
  const size_t array = header + (interior ? 12 : 8);
  const uint16_t cells = get16(p + header + 3);
  // Once this holds, a cell pointer with an index below `cells` can be read without another bounds
  // check.
  if (array + 2 * size_t{cells} > usable) return "has a damaged header";
  out->bytes = p;
  out->type = type;
  out->cells = cells;
  out->right = interior ? get32(p + header + 8) : 0;
  out->pointers = p + array;
  out->cells_start = array + 2 * size_t{cells};
  return nullptr;
}

namespace {

// The payload of a cell that begins at `at` of the page and holds `size`
// bytes, of which the page keeps at most `most` (SQLite's rule for the part
// kept on the page, with `least` its floor), the rest on overflow pages.
bool read_payload(const rm_page_image &image, const rm_tree_page &page, size_t at, uint64_t size,
                  size_t most, const std::vector<uint8_t> &owner, size_t max_payload,
                  std::string_view *payload, std::string &spill) {
  const size_t usable = image.usable();
  // Comes before anything is copied, so a damaged size cannot ask for a huge amount of memory.
  if (size > max_payload) return false;
  const size_t least = (usable - 12) * 32 / 255 - 23;
  size_t local = size;
  if (size > most) {
    // Chosen so that the last overflow page is filled if possible. With 4096 usable bytes and a
    // table leaf, `least` is 489 and `most` 4061: a payload of 5000 gives 489 + 4511 % 4092 = 908,
    // leaving exactly one overflow page of 4092. A payload of 4500 gives 4500, above `most`, so
    // only 489 stay.
    const size_t k = least + (size - least) % (usable - 4);
    local = k <= most ? k : least;
  }
  // A payload that spills is followed on the page by the four-byte number of its first overflow
  // page.
  if (at + local + (local < size ? 4 : 0) > usable) return false;
  if (local == size) {
    *payload = std::string_view(reinterpret_cast<const char *>(page.bytes + at), size);
    return true;
  }
  // From here the payload is a view of `spill`, good only until the caller changes or reuses that
  // string; one held whole on the page is a view of the image instead.
  spill.assign(reinterpret_cast<const char *>(page.bytes + at), local);
  uint32_t next = get32(page.bytes + at + local);
  // Each overflow page gives usable - 4 bytes, so the chain ends in a bounded
  // number of steps, whatever its pointers.
  for (size_t remaining = size - local; remaining > 0;) {
    const uint8_t *o = image.page(next);
    // A chain that ends early gives page 0, which is null here. Pages claimed by a walk are
    // refused, so that a stray pointer does not pass off tree pages as record data.
    if (!o || next == 1 || next >= owner.size() || owner[next] != 0) return false;
    const size_t take = std::min(remaining, usable - 4);
    spill.append(reinterpret_cast<const char *>(o + 4), take);
    remaining -= take;
    next = get32(o);
  }
  *payload = spill;
  return true;
}

// Where cell `index` of the page begins; false when off the page.
bool cell_start(const rm_page_image &image, const rm_tree_page &page, uint16_t index, size_t *at) {
  if (index >= page.cells) return false;
  *at = get16(page.pointers + 2 * size_t{index});
  // A cell must lie behind the pointer array and before the reserved bytes.
  return *at >= page.cells_start && *at < image.usable();
}

}  // namespace

// The cell holds the payload's size, the rowid and then the payload. `rowid` may already be set
// when the payload turns out unreadable, so it counts only when the answer is true.
bool rm_read_table_cell(const rm_page_image &image, const rm_tree_page &page, uint16_t index,
                        const std::vector<uint8_t> &owner, size_t max_payload, int64_t *rowid,
                        std::string_view *payload, std::string &spill) {
  size_t at = 0;
  if (page.type != PAGE_TABLE_LEAF || !cell_start(image, page, index, &at)) return false;
  const uint8_t *end = page.bytes + image.usable();
  uint64_t size = 0, key = 0;
  size_t length = 0;
  if (!get_varint(page.bytes + at, end, &size, &length)) return false;
  at += length;
  if (!get_varint(page.bytes + at, end, &key, &length)) return false;
  at += length;
  *rowid = static_cast<int64_t>(key);
  return read_payload(image, page, at, size, image.usable() - 35, owner, max_payload, payload,
                      spill);
}

bool rm_read_index_cell(const rm_page_image &image, const rm_tree_page &page, uint16_t index,
                        const std::vector<uint8_t> &owner, size_t max_payload,
                        std::string_view *payload, std::string &spill) {
  size_t at = 0;
  if ((page.type != PAGE_INDEX_LEAF && page.type != PAGE_INDEX_INTERIOR) ||
      !cell_start(image, page, index, &at))
    return false;
  // Interior cells begin with the child's page number. In an index they also carry an entry of
  // their own, so a full reading must take interior pages as well as leaves.
  if (page.type == PAGE_INDEX_INTERIOR) at += 4;
  if (at >= image.usable()) return false;
  uint64_t size = 0;
  size_t length = 0;
  if (!get_varint(page.bytes + at, page.bytes + image.usable(), &size, &length)) return false;
  const size_t usable = image.usable();
  return read_payload(image, page, at + length, size, (usable - 12) * 64 / 255 - 23, owner,
                      max_payload, payload, spill);
}

// Lists the children left to right, the rightmost last. Unlike rm_walk_tree it passes over a cell
// that is off the page and keeps the others; the numbers themselves are not checked.
void rm_children(const rm_page_image &image, const rm_tree_page &page, std::vector<uint32_t> &out) {
  out.clear();
  if (page.type != PAGE_INDEX_INTERIOR && page.type != PAGE_TABLE_INTERIOR) return;
  for (uint16_t i = 0; i < page.cells; ++i) {
    size_t at = 0;
    if (!cell_start(image, page, i, &at) || at + 4 > image.usable()) continue;
    out.push_back(get32(page.bytes + at));
  }
  out.push_back(page.right);
}

// The header lists a type for each value, and `body` moves through the values in step with it.
// Fewer values than `columns` are accepted, more are not. On failure `out` may hold the values
// read so far.
bool rm_read_record(std::string_view payload, size_t columns, std::vector<rm_record_value> &out) {
  out.clear();
  const auto *p = reinterpret_cast<const uint8_t *>(payload.data());
  uint64_t header = 0, type = 0;
  size_t length = 0;
  if (!get_varint(p, p + payload.size(), &header, &length)) return false;
  // The header's size counts its own varint, so anything smaller than that is damage.
  if (header < length || header > payload.size()) return false;
  size_t at = length, body = header;
  while (at < header) {
    if (!get_varint(p + at, p + header, &type, &length)) return false;
    at += length;
    if (out.size() == columns) return false;
    static const uint8_t INTEGER_BYTES[] = {0, 1, 2, 3, 4, 6, 8};
    rm_record_value v;
    uint64_t size = 0;
    if (type == 0) {
      v.kind = rm_record_value::NUL;
    } else if (type <= 6) {
      v.kind = rm_record_value::INTEGER;
      size = INTEGER_BYTES[type];
    } else if (type == 7) {
      v.kind = rm_record_value::REAL;
      size = 8;
    } else if (type == 8 || type == 9) {
      // Types 8 and 9 are the constants 0 and 1 and take no bytes of the body.
      v.kind = rm_record_value::INTEGER;
      v.integer = type == 9;
    } else if (type >= 12) {
      v.kind = type % 2 ? rm_record_value::TEXT : rm_record_value::BLOB;
      // Odd types are text, even ones blobs: 17 is text of (17 - 12 - 1) / 2 = 2 bytes, 16 a blob
      // of 2.
      size = (type - 12 - type % 2) / 2;
    } else {
      return false;  // 10 and 11 never appear in a database file
    }
    // `body` never passes the payload's end, so the subtraction cannot wrap, whereas body + size
    // could with a huge size.
    if (size > payload.size() - body) return false;
    const uint8_t *value = p + body;
    if (v.kind == rm_record_value::INTEGER && size) v.integer = get_integer(value, size);
    if (v.kind == rm_record_value::REAL) {
      const uint64_t bits = static_cast<uint64_t>(get_integer(value, 8));
      std::memcpy(&v.real, &bits, sizeof v.real);
    }
    // The view points into the payload, so the value lasts no longer than the payload's bytes.
    if (v.kind == rm_record_value::TEXT || v.kind == rm_record_value::BLOB)
      v.bytes = std::string_view(reinterpret_cast<const char *>(value), size);
    body += size;
    out.push_back(v);
  }
  // Bytes left over mean that header and body do not belong together.
  return body == payload.size();
}

// Goes through the tree depth first with a stack of its own, handing each page the range of keys
// its parents allow it. `owner` is indexed by page number and needs an entry for every page of the
// image and for 0; `mark` must not be 0, which means unclaimed. Without a `map` the pages are only
// marked.
void rm_walk_tree(const rm_page_image &image, uint32_t root, uint8_t mark,
                  std::vector<uint8_t> &owner, rm_tree_map *map) {
  constexpr int64_t LEAST = std::numeric_limits<int64_t>::min(),
                    MOST = std::numeric_limits<int64_t>::max();
  struct frame {
    uint32_t page;
    int64_t low, high;
    int depth;
  };
  std::vector<frame> stack{{root, LEAST, MOST, 1}}, children;
  int table = -1;  // the kind of the tree, once its first page is read
  const uint8_t *end = nullptr;
  while (!stack.empty()) {
    const frame f = stack.back();
    stack.pop_back();
    const auto damaged = [&](const char *why) {
      if (map) map->damage.push_back({f.page, f.low, f.high, f.depth, why});
    };
    if (f.page == 0 || f.page > image.pages()) {
      damaged("lies beyond the end of the file");
      continue;
    }
    // Also what ends the walk when pointers form a loop: a page that was entered is not entered
    // again.
    if (owner[f.page] != 0) {
      damaged(owner[f.page] == mark ? "is reached twice in the tree"
                                    : "belongs to another part of the file");
      continue;
    }
    if (f.depth > MAX_DEPTH) {
      damaged("lies deeper in the tree than a tree goes");
      continue;
    }
    rm_tree_page t;
    if (const char *why = rm_read_tree_page(image, f.page, &t)) {
      damaged(why);
      continue;
    }
    const bool is_table = t.type == PAGE_TABLE_INTERIOR || t.type == PAGE_TABLE_LEAF;
    if (table < 0) table = is_table;
    if (is_table != (table == 1)) {
      damaged("is a page of another kind of tree");
      continue;
    }
    // Pages refused above stay unclaimed by this walk; one found below to have damaged cells keeps
    // the mark.
    owner[f.page] = mark;
    if (t.type == PAGE_TABLE_LEAF || t.type == PAGE_INDEX_LEAF) {
      if (map) map->leaves.push_back({f.page, f.low, f.high, f.depth});
      continue;
    }
    // Every child of an interior page, with the keys below it; a page whose
    // cells do not hold together (keys out of order, cells off the page) is
    // damaged as a whole, and none of its pointers is followed.
    end = t.bytes + image.usable();
    children.clear();
    int64_t low = f.low;
    bool whole = true;
    for (uint16_t i = 0; i < t.cells && whole; ++i) {
      const size_t at = get16(t.pointers + 2 * size_t{i});
      if (at < t.cells_start || at + 4 > image.usable()) {
        whole = false;
        break;
      }
      const uint32_t child = get32(t.bytes + at);
      // Index entries are not ordered by rowid, so the ranges of their pages are left at 0.
      if (!is_table) {
        children.push_back({child, 0, 0, f.depth + 1});
        continue;
      }
      uint64_t key = 0;
      size_t length = 0;
      whole = get_varint(t.bytes + at + 4, end, &key, &length);
      const auto k = static_cast<int64_t>(key);
      // Keys must rise strictly within the page's range. The largest possible key is refused,
      // since no key would be left for the right child.
      whole = whole && k >= low && k <= f.high && k != MOST;
      if (whole) children.push_back({child, low, k, f.depth + 1});
      // A cell's key is the highest its child may hold, so the next child starts one above. Keys
      // 10 and 20 in a root give the ranges LEAST to 10, 11 to 20, and 21 to MOST for the right
      // child.
      low = k + (k != MOST);
    }
    if (whole && is_table && low > f.high) whole = false;
    if (!whole) {
      damaged("has damaged cells");
      continue;
    }
    children.push_back({t.right, low, is_table ? f.high : 0, f.depth + 1});
    // Pushed in reverse so that the leftmost child is popped first, which lists the leaves in key
    // order.
    stack.insert(stack.end(), children.rbegin(), children.rend());
    if (map) map->interiors.push_back(f.page);
  }
}

// Marks the free pages: a chain of trunk pages, each holding the next trunk's number, a count and
// that many leaf numbers. `owner` must have an entry for every page, as in rm_walk_tree; pages
// already claimed keep their mark.
void rm_walk_freelist(const rm_page_image &image, uint8_t mark, std::vector<uint8_t> &owner) {
  uint32_t trunk = image.header_number(32);
  for (uint32_t hops = 0; trunk != 0 && hops < image.pages(); ++hops) {
    const uint8_t *p = image.page(trunk);
    // A trunk that is already marked, by a loop in the chain or by a tree, ends the walk; what was
    // marked until then stays.
    if (!p || trunk == 1 || owner[trunk] != 0) return;
    owner[trunk] = mark;
    const uint32_t leaves = get32(p + 4);
    // Two of the page's four-byte numbers are the next trunk and the count: 4096 usable bytes
    // leave room for 1024 - 2 = 1022 leaves.
    if (leaves > image.usable() / 4 - 2) return;
    for (uint32_t i = 0; i < leaves; ++i) {
      const uint32_t leaf = get32(p + 8 + 4 * size_t{i});
      // A bad leaf number is passed over alone, and the rest of the trunk still counts.
      if (leaf >= 2 && leaf <= image.pages() && owner[leaf] == 0) owner[leaf] = mark;
    }
    trunk = get32(p);
  }
}
