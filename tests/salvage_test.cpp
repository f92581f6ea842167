// The salvage on every hostile file of tests/recman_hostile.h, in every
// order, with a file of the healthy layout named for a file whose own layout
// is out of place: each of its records is either saved or named as left out,
// and what is saved loads into a file of the same layout that passes the
// check.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "recman/recman.h"
#include "recman/status.h"
#include "recman_helpers.h"
#include "recman_hostile.h"
#include "test_helpers.h"

namespace {

class Salvage : public InFreshFolder {
 protected:
  Salvage() : InFreshFolder("salvage_") {}
  void SetUp() override {
    rm_install();
    InFreshFolder::SetUp();
  }
};

// The layout block of an open file, as Stat gives it.
std::vector<uint8_t> stat_layout_block(const std::string &name) {
  uint8_t block[128] = {};
  std::string key = name;
  if (rm_call(RM_OP_OPEN, block, nullptr, nullptr, key.data(), -2) != 0) return {};
  std::vector<uint8_t> layout_block(4096);
  uint16_t length = static_cast<uint16_t>(layout_block.size());
  char k[256];
  const int16_t status = rm_call(RM_OP_STAT, block, layout_block.data(), &length, k, 0);
  rm_call(RM_OP_CLOSE, block, nullptr, nullptr, nullptr, 0);
  if (status != 0) return {};
  layout_block.resize(length);
  return layout_block;
}

// The edits that damage only a value that no record needs: the salvage reads
// past them, though open refuses the file.
bool damages_no_record(const hostile::edit &e) {
  static const std::set<std::string> edits = {
      "page size", "distinct count missing for a key with duplicates",
      "distinct count for a unique key", "distinct count negative"};
  return edits.count(e.what) != 0;
}

TEST_F(Salvage, EveryHostileFileGivesWhatCanBeReadAndNamesTheRest) {
  const std::vector<uint8_t> healthy_layout_block = hostile::make_layout_block();
  // A file of the healthy layout, for a file whose own layout is out of place.
  ASSERT_EQ(create_file("layout.dat", healthy_layout_block), 0);
  int n = 0;
  for (const hostile::edit &e : hostile::edits()) {
    const std::string name = "hostile" + std::to_string(n++) + ".dat";
    ASSERT_EQ(hostile::make_file(name), 0) << e.what;
    ASSERT_TRUE(hostile::apply(name, e)) << e.what;
    // A layout that Stat cannot give is the healthy one, as the host's
    // status report would give it.
    std::vector<uint8_t> layout_block = stat_layout_block(name);
    if (layout_block.empty()) layout_block = healthy_layout_block;
    for (const int key_number : {-1, 0, 1, 2}) {
      const std::string what = std::string(e.what) + ", key " + std::to_string(key_number);
      std::vector<std::string> saved;
      std::set<int64_t> left_out;
      const int status = rm_salvage_file(
          name.c_str(), key_number,
          [&](std::string_view record) {
            saved.emplace_back(record);
            return true;
          },
          [&](const rm_salvage_note &note) {
            if (note.kind == SALVAGE_LEFT_OUT) {
              EXPECT_EQ(note.position, note.last_position) << what << ": a whole part of the file";
              left_out.insert(note.position);
            }
            EXPECT_FALSE(note.why.empty()) << what;
            return true;
          },
          nullptr, nullptr, "layout.dat");
      ASSERT_EQ(status, 0) << what;
      EXPECT_EQ(saved.size() + left_out.size(), static_cast<size_t>(hostile::RECORDS)) << what;
      if (e.status == 0) {
        EXPECT_TRUE(left_out.empty()) << what;
      }
      if (damages_no_record(e)) {
        EXPECT_EQ(saved.size(), static_cast<size_t>(hostile::RECORDS)) << what;
      }

      const std::string copy = "copy.dat";
      std::remove(copy.c_str());
      ASSERT_EQ(create_file(copy, layout_block), 0) << what;
      uint8_t block[128] = {};
      std::string key = copy;
      ASSERT_EQ(rm_call(RM_OP_OPEN, block, nullptr, nullptr, key.data(), 0), 0) << what;
      for (std::string &record : saved) {
        uint16_t length = static_cast<uint16_t>(record.size());
        char k[256];
        EXPECT_EQ(rm_call(RM_OP_INSERT, block, record.data(), &length, k, 0), 0)
            << what << ": a record saved";
      }
      rm_call(RM_OP_CLOSE, block, nullptr, nullptr, nullptr, 0);
      EXPECT_TRUE(file_is_sound(copy)) << what;
    }
  }
}

// A callback that asks to stop ends the salvage there, with status 0.
TEST_F(Salvage, EndsWhenTold) {
  ASSERT_EQ(hostile::make_file("f.dat"), 0);
  int saved = 0;
  EXPECT_EQ(rm_salvage_file(
                "f.dat", 0, [&](std::string_view) { return ++saved < 3; },
                [](const rm_salvage_note &) { return true; }),
            0);
  EXPECT_EQ(saved, 3);
  EXPECT_EQ(rm_salvage_file(
                "f.dat", 3, [](std::string_view) { return true; },
                [](const rm_salvage_note &) { return true; }),
            RM_INVALID_KEY_NUMBER);
  EXPECT_EQ(rm_salvage_file(
                "missing.dat", -1, [](std::string_view) { return true; },
                [](const rm_salvage_note &) { return true; }),
            RM_FILE_NOT_FOUND);
}

// A file of MANY accounts, deep enough that rm_record's tree has pages
// between its root and its leaves: the account at position p is account(p).
constexpr int MANY = 8000;
constexpr uint16_t ACCOUNT = 338;
constexpr uint32_t PAGE = 4096;

std::string account(int p) {
  char id[31] = {};
  std::snprintf(id, sizeof id, "user%05d", p);
  std::string r(ACCOUNT, '\0');
  r.replace(0, 30, std::string(id, 30));
  for (int i = 30; i < 256; ++i)
    r[static_cast<size_t>(i)] = static_cast<char>('a' + (p * 7 + i) % 26);
  r.replace(256, 16, std::string("class") + std::to_string(p % 7) + std::string(10, '\0'));
  return r.substr(0, ACCOUNT);
}

// The position whose account the bytes are, or 0; with `by_id`, the
// position that their account number names even when other bytes differ.
int account_position(std::string_view record, bool by_id = false) {
  int p = 0;
  if (record.size() != ACCOUNT ||
      std::sscanf(std::string(record.substr(0, 10)).c_str(), "user%5d", &p) != 1 || p < 1 ||
      p > MANY)
    return 0;
  return by_id || record == account(p) ? p : 0;
}

void make_accounts(const std::string &name) {
  ASSERT_EQ(create_file(
                name, make_layout_block(
                          ACCOUNT,
                          {{{1, 30, SEG_NOCASE, TYPE_ZSTRING}},
                           {{257, 16, SEG_DUPLICATES | SEG_MODIFIABLE | SEG_NOCASE, TYPE_ZSTRING}}},
                          false, 4096)),
            0);
  rm_block b;
  ASSERT_EQ(b.open(name), 0);
  ASSERT_EQ(rm_call(RM_OP_BEGIN, nullptr, nullptr, nullptr, nullptr, 0), 0);
  for (int p = 1; p <= MANY; ++p) ASSERT_EQ(b.put(RM_OP_INSERT, account(p)), 0) << p;
  ASSERT_EQ(rm_call(RM_OP_END, nullptr, nullptr, nullptr, nullptr, 0), 0);
  ASSERT_EQ(b.close(), 0);
}

// Pages of rm_record, as SQLite's own page statistics name them.
std::vector<uint32_t> record_pages(const std::string &name, const char *type) {
  sqlite3 *db = nullptr;
  std::vector<uint32_t> pages;
  if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *s = nullptr;
    const std::string sql = std::string("SELECT pageno FROM dbstat WHERE name = 'rm_record' AND ") +
                            type + " ORDER BY pageno";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW)
      pages.push_back(static_cast<uint32_t>(sqlite3_column_int64(s, 0)));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return pages;
}

// Where each account's cell lies in the healthy file: the bytes a reader
// needs to find and read it (its page's header, its cell pointer, the cell).
struct cell_bytes {
  std::vector<std::pair<size_t, size_t>> ranges;  // [from, to)
};
std::map<int64_t, cell_bytes> account_cells(const std::string &name, const std::string &bytes) {
  const auto u16 = [&](size_t at) {
    return static_cast<size_t>(uint8_t(bytes[at]) << 8 | uint8_t(bytes[at + 1]));
  };
  const auto varint = [&](size_t &at) {
    uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
      const auto b = static_cast<uint8_t>(bytes[at++]);
      if (i == 8) return v << 8 | b;
      v = v << 7 | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    return v;
  };
  std::map<int64_t, cell_bytes> cells;
  for (const uint32_t page : record_pages(name, "pagetype = 'leaf'")) {
    const size_t base = size_t{page - 1} * PAGE;
    for (size_t c = 0; c < u16(base + 3); ++c) {
      const size_t pointer = base + 8 + 2 * c, start = base + u16(pointer);
      size_t at = start;
      const uint64_t payload = varint(at);
      const auto position = static_cast<int64_t>(varint(at));
      cells[position].ranges = {{base, base + 8}, {pointer, pointer + 2}, {start, at + payload}};
    }
  }
  return cells;
}

// What a salvage gave: the records, the notes, the summary.
struct salvage_result {
  int status = -1;
  std::vector<std::string> saved;
  std::vector<rm_salvage_note> notes;
  rm_salvage_summary summary;
};
salvage_result salvage_of(const std::string &name, int key_number) {
  salvage_result r;
  r.status = rm_salvage_file(
      name.c_str(), key_number,
      [&](std::string_view record) {
        r.saved.emplace_back(record);
        return true;
      },
      [&](const rm_salvage_note &note) {
        r.notes.push_back(note);
        return r.notes.size() < 4 * MANY;  // a salvage that names more has lost its way
      },
      nullptr, &r.summary);
  return r;
}

// Whether two accounts differ in a key's value (bytes 1 to 30, 257 to 272,
// both case-insensitive zstrings: what comes before the first zero byte).
bool keys_differ(const std::string &a, const std::string &b) {
  const auto value = [](const std::string &r, size_t at, size_t length) {
    std::string v = r.substr(at, length);
    v.resize(std::strlen(v.c_str()));
    for (char &c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return v;
  };
  return value(a, 0, 30) != value(b, 0, 30) || value(a, 256, 16) != value(b, 256, 16);
}

// Checks a salvage of a damaged copy of the accounts: every account whose
// cell is whole is saved, as it is, once; every account not saved is named,
// by its position or in a damaged part, unless its damaged bytes were saved
// (a cell whose bytes alone were hit reads as a record), and such a record is
// named too when its keys changed; no position is named twice, and none both
// saved and named; the summary counts what the callbacks were told.
void expect_accounted(const salvage_result &r, const std::set<int64_t> &whole,
                      const std::string &what) {
  ASSERT_EQ(r.status, 0) << what;
  ASSERT_LT(r.notes.size(), 4u * MANY) << what << ": the salvage did not end";
  std::set<int64_t> saved, changed, named, doubted;
  size_t unknown = 0;
  for (const rm_salvage_note &n : r.notes)
    if (n.kind == SALVAGE_DOUBTFUL) doubted.insert(n.position);
  for (const std::string &record : r.saved) {
    if (const int p = account_position(record)) {
      EXPECT_TRUE(saved.insert(p).second) << what << ": position " << p << " saved twice";
    } else if (const int q = account_position(record, true)) {
      changed.insert(q);
      EXPECT_TRUE(doubted.count(q) || !keys_differ(record, account(q)))
          << what << ": " << q << " saved with other keys, and not named";
    } else {
      ++unknown;
    }
  }
  uint64_t left_out = 0;
  std::vector<std::pair<int64_t, int64_t>> parts;
  for (const rm_salvage_note &n : r.notes) {
    if (n.kind == SALVAGE_DAMAGED_PART) {
      parts.emplace_back(n.position, n.last_position);
      if (n.count > 0) left_out += static_cast<uint64_t>(n.count);
    }
    if (n.kind != SALVAGE_LEFT_OUT) continue;
    ++left_out;
    if (n.why.rfind("a second record", 0) == 0) continue;
    EXPECT_TRUE(named.insert(n.position).second) << what << ": " << n.position << " named twice";
    EXPECT_FALSE(saved.count(n.position)) << what << ": " << n.position << " saved and named";
  }
  for (const int64_t p : whole)
    EXPECT_TRUE(saved.count(p)) << what << ": whole account " << p << " not saved as it is";
  size_t lost = 0;
  for (int64_t p = 1; p <= MANY; ++p) {
    const bool in_part = std::any_of(parts.begin(), parts.end(), [&](const auto &part) {
      return part.first <= p && p <= part.second;
    });
    lost += !saved.count(p) && !changed.count(p) && !named.count(p) && !in_part;
  }
  EXPECT_LE(lost, unknown) << what << ": accounts neither saved nor named";
  EXPECT_EQ(r.summary.saved, r.saved.size()) << what;
  EXPECT_EQ(r.summary.left_out, left_out) << what;
  EXPECT_EQ(r.summary.counted, MANY) << what;
}

class SalvageOfPages : public Salvage {
 protected:
  static void SetUpTestSuite() {
    rm_install();
    // A folder of this process's own: each test may run in a process of its own.
    folder_ = new std::filesystem::path(fresh_folder("salvage_pages_" + std::to_string(getpid())));
    const auto &folder = *folder_;
    healthy_ = (folder / "accounts.dat").string();
    make_accounts(healthy_);
    bytes_ = new std::string(read_file(healthy_));
    cells_ = new std::map<int64_t, cell_bytes>(account_cells(healthy_, *bytes_));
  }
  static void TearDownTestSuite() {
    delete bytes_;
    delete cells_;
    std::filesystem::remove_all(*folder_);
    delete folder_;
  }
  // Writes the healthy file's bytes, changed by `change`, to `name`.
  template <typename F>
  static void damaged_copy(const std::string &name, F &&change) {
    std::string b = *bytes_;
    change(b);
    std::ofstream(name, std::ios::binary) << b;
  }
  static uint32_t root() {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(healthy_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'rm_record'", -1, &s,
                       nullptr);
    const uint32_t page =
        sqlite3_step(s) == SQLITE_ROW ? static_cast<uint32_t>(sqlite3_column_int64(s, 0)) : 0;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return page;
  }
  static void zero_page(std::string &b, uint32_t page) {
    b.replace(size_t{page - 1} * PAGE, PAGE, std::string(PAGE, '\0'));
  }
  static std::string healthy_, *bytes_;
  static std::map<int64_t, cell_bytes> *cells_;
  static std::filesystem::path *folder_;
};
std::string SalvageOfPages::healthy_, *SalvageOfPages::bytes_;
std::map<int64_t, cell_bytes> *SalvageOfPages::cells_;
std::filesystem::path *SalvageOfPages::folder_;

// Random garbage written over leaf pages, as a failing disk or a stray write
// leaves it: three writes of 16 to 1023 bytes each, the seed choosing where
// and what. The checker reads the healthy file's pages itself.
TEST_F(SalvageOfPages, RandomDamageToLeavesLosesNothingSilently) {
  ASSERT_EQ(cells_->size(), static_cast<size_t>(MANY));
  const std::vector<uint32_t> leaves = record_pages(healthy_, "pagetype = 'leaf'");
  for (const uint32_t seed : {1u, 18u, 25u, 27u, 32u, 37u, 57u, 64u, 70u, 99u}) {
    std::mt19937 random(seed);
    std::vector<std::pair<size_t, size_t>> writes;
    damaged_copy("damaged.dat", [&](std::string &b) {
      for (int w = 0; w < 3; ++w) {
        const uint32_t page = leaves[random() % leaves.size()];
        const size_t at = size_t{page - 1} * PAGE + random() % (PAGE - 512),
                     n = 16 + random() % 1008;
        for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<char>(random());
        writes.emplace_back(at, at + n);
      }
    });
    std::set<int64_t> whole;
    for (const auto &[position, cell] : *cells_) {
      const bool touched =
          std::any_of(cell.ranges.begin(), cell.ranges.end(), [&](const auto &range) {
            return std::any_of(writes.begin(), writes.end(), [&](const auto &w) {
              return w.first < range.second && range.first < w.second;
            });
          });
      if (!touched) whole.insert(position);
    }
    ASSERT_LT(whole.size(), static_cast<size_t>(MANY)) << "seed " << seed << " hits accounts";
    for (const int key_number : {-1, 0}) {
      const std::string what =
          "seed " + std::to_string(seed) + ", key " + std::to_string(key_number);
      expect_accounted(salvage_of("damaged.dat", key_number), whole, what);
    }
  }
}

// Pages of rm_record's tree above its leaves, the root among them, lost: the
// records on the leaves below are found by their shape, and a key's index
// that is whole still gives its order. A leaf lost with them: the positions
// the index names there are named.
TEST_F(SalvageOfPages, DamageAboveTheLeavesLosesNoRecordOfTheLeaves) {
  const std::vector<uint32_t> interior = record_pages(healthy_, "pagetype = 'internal'");
  ASSERT_GE(interior.size(), 2u) << "the tree has pages between its root and its leaves";
  const uint32_t top = root(), middle = interior.back() == top ? interior.front() : interior.back();
  const std::vector<uint32_t> leaves = record_pages(healthy_, "pagetype = 'leaf'");
  const uint32_t leaf = leaves[leaves.size() / 2];
  std::set<int64_t> on_leaf;
  for (const auto &[position, cell] : *cells_)
    if (cell.ranges[0].first == size_t{leaf - 1} * PAGE) on_leaf.insert(position);
  const struct {
    const char *what;
    std::vector<uint32_t> zeroed;
  } cases[] = {{"the root", {top}},
               {"a page between root and leaves", {middle}},
               {"the root and a leaf", {top, leaf}}};
  for (const auto &c : cases) {
    damaged_copy("damaged.dat", [&](std::string &b) {
      for (const uint32_t page : c.zeroed) zero_page(b, page);
    });
    const bool leaf_lost = c.zeroed.size() > 1;
    std::set<int64_t> whole;
    for (int64_t p = 1; p <= MANY; ++p)
      if (!leaf_lost || !on_leaf.count(p)) whole.insert(p);
    for (const int key_number : {-1, 0}) {
      const std::string what = std::string(c.what) + ", key " + std::to_string(key_number);
      const salvage_result r = salvage_of("damaged.dat", key_number);
      expect_accounted(r, whole, what);
      EXPECT_EQ(r.saved.size(), whole.size()) << what;
      EXPECT_EQ(r.summary.left_out, leaf_lost ? on_leaf.size() : 0) << what;
      EXPECT_FALSE(r.summary.certain) << what << ": pages were taken by their shape";
      EXPECT_EQ(r.summary.out_of_order, 0u) << what << ": key 0's index is whole";
      // Positions and key 0 both follow the account numbers.
      EXPECT_TRUE(std::is_sorted(r.saved.begin(), r.saved.end())) << what;
    }
  }
}

}  // namespace
