// The run record inside a record file: each change of a declared run commits
// with its entry in the record's history, which of a run's changes stand,
// the runs kept and the entries that go with the runs dropped, the undo
// runs that the record manager refuses, updates that write nothing, and a
// file of the second schema version brought up to date.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recman/operations.h"
#include "recman/recman.h"
#include "recman/status.h"
#include "tests/recman_helpers.h"
#include "tests/test_helpers.h"

namespace {

// Runs SQL on a file with a plain SQLite connection, as another program
// would; returns the first column of the first row, as text.
std::string sql(const std::string &file, const std::string &text) {
  sqlite3 *db = nullptr;
  std::string out;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(
      db, text.c_str(),
      [](void *o, int, char **values, char **) {
        auto &result = *static_cast<std::string *>(o);
        if (result.empty() && values[0]) result = values[0];
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

class RunRecord : public InFreshFolder {
 protected:
  RunRecord() : InFreshFolder("runs_") {}
  void SetUp() override {
    rm_install();
    InFreshFolder::SetUp();
    // Records of 20 bytes: a 10-byte name, key 0, and a 4-byte number at
    // offset 12, the field a run records.
    ASSERT_EQ(create_file("f.dat", make_layout_block(20, {{{1, 10, SEG_NOCASE, TYPE_ZSTRING}}})),
              0);
    rm_block b;
    ASSERT_EQ(b.open("f.dat"), 0);
    for (const char *name : {"ann", "bob", "cy"}) ASSERT_EQ(b.put(RM_OP_INSERT, row(name, 10)), 0);
    ASSERT_EQ(b.close(), 0);
  }
  void TearDown() override {
    rm_declare_run("f.dat", {});  // no run: later tests declare their own
    InFreshFolder::TearDown();
  }
  static std::string row(const std::string &name, uint8_t number) {
    std::string r(20, '\0');
    r.replace(0, name.size(), name);
    r[12] = static_cast<char>(number);
    return r;
  }
  static void declare(const std::string &program, int keep, int64_t undoes = 0) {
    rm_run_declaration d;
    d.program = program;
    d.arguments = {"+1", "two words"};
    d.undoes = undoes;
    d.field_offset = 12;
    d.field_length = 4;
    d.keep = keep;
    rm_declare_run("f.dat", d);
  }
  // Sets the number of `name` in f.dat, in a block of its own; the status.
  static int16_t set(const std::string &name, uint8_t number) {
    rm_block b;
    if (const int16_t s = b.open("f.dat")) return s;
    int16_t s = b.get(RM_OP_GET_EQUAL, 0, name);
    if (s == 0) s = b.put(RM_OP_UPDATE, row(name, number));
    b.close();
    return s;
  }
  // The changes recorded in `name`'s record, and which of run's stands.
  static rm_record_changes changes_of(const std::string &name, int64_t run) {
    rm_block b;
    rm_record_changes out;
    EXPECT_EQ(b.open("f.dat"), 0);
    EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, name), 0);
    EXPECT_EQ(rm_changes_of_current(b.pos, run, &out), 0);
    b.close();
    return out;
  }
  static std::vector<rm_run_info> runs() {
    rm_block b;
    std::vector<rm_run_info> out;
    EXPECT_EQ(b.open("f.dat", -2), 0);
    EXPECT_EQ(rm_read_runs(b.pos, &out), 0);
    b.close();
    return out;
  }
};

TEST_F(RunRecord, EachChangeCommitsWithItsEntryAndTheRunItsRow) {
  const std::string stamps = sql("f.dat", "SELECT group_concat(version) FROM rm_record");
  declare("vtrel", 10);
  ASSERT_EQ(set("ann", 11), 0);
  ASSERT_EQ(set("bob", 9), 0);
  const std::vector<rm_run_info> kept = runs();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, 1);
  EXPECT_EQ(kept[0].program, "vtrel");
  EXPECT_EQ(kept[0].arguments, (std::vector<std::string>{"+1", "two words"}));
  EXPECT_TRUE(kept[0].recorded);
  EXPECT_NE(kept[0].ended, 0) << "its end is noted as it closes the file";
  EXPECT_EQ(kept[0].changed, 2);
  const rm_record_changes ann = changes_of("ann", 1);
  ASSERT_EQ(ann.changes.size(), 1u);
  EXPECT_EQ(ann.standing, 0);
  EXPECT_EQ(ann.changes[0].offset, 12u);  // the declared field, whole
  EXPECT_EQ(ann.changes[0].before, std::string("\x0a\0\0\0", 4));
  EXPECT_EQ(ann.changes[0].after, std::string("\x0b\0\0\0", 4));
  EXPECT_TRUE(changes_of("cy", 1).changes.empty());
  // Stamps are random, not counters: no two alike, and each change writes another.
  EXPECT_EQ(sql("f.dat", "SELECT count(DISTINCT version) FROM rm_record"), "3");
  EXPECT_NE(sql("f.dat", "SELECT group_concat(version) FROM rm_record"), stamps);
  EXPECT_EQ(sql("f.dat", "SELECT min(version) > 1000000 FROM rm_record"), "1");
  EXPECT_TRUE(file_is_sound("f.dat"));
}

TEST_F(RunRecord, AChangeStandsUntilSomethingThatKeepsNoRecordChangesTheRecord) {
  declare("vtrel", 10);
  ASSERT_EQ(set("ann", 11), 0);
  declare("vtrel", 10);  // a second run: +1, then -1
  ASSERT_EQ(set("ann", 12), 0);
  ASSERT_EQ(set("ann", 11), 0);
  EXPECT_EQ(changes_of("ann", 1).standing, 0) << "changes that came to nothing since";
  EXPECT_EQ(changes_of("ann", 2).standing, 1) << "the run's two changes held in one entry";
  EXPECT_EQ(changes_of("ann", 0).standing, 1) << "the newest change stands";
  // Another program changes the balance behind the record manager's back, and back again.
  const auto poke = [](const char *byte) {
    sql("f.dat", std::string("UPDATE rm_record SET data = CAST(substr(data, 1, 12) || x'") + byte +
                     "' || substr(data, 14) AS BLOB) WHERE position = 1");
  };
  poke("0c");
  EXPECT_EQ(changes_of("ann", 1).standing, -1);
  poke("0b");
  EXPECT_EQ(changes_of("ann", 1).standing, 0) << "its bytes and stamp are the run's again";
  // A change of a run that keeps no record: its stamp is no run's.
  declare("vtrel", 0);
  ASSERT_EQ(set("ann", 12), 0);
  ASSERT_EQ(set("ann", 11), 0);
  EXPECT_EQ(changes_of("ann", 1).standing, -1);
  const std::vector<rm_run_info> kept = runs();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_FALSE(kept[0].recorded) << "a run that keeps no record of its changes still has its row";
}

TEST_F(RunRecord, AnUndoPutsBackOnlyTheChangeItUndoesAndOnlyWhileItStands) {
  declare("vtrel", 10);
  ASSERT_EQ(set("ann", 11), 0);
  ASSERT_EQ(set("bob", 11), 0);
  ASSERT_EQ(set("bob", 12), 0);  // one entry: 10 to 12
  declare("vtrel-undo", 10, 1);
  EXPECT_EQ(set("ann", 12), RM_CONFLICT) << "other bytes than the run's before";
  EXPECT_EQ(set("cy", 10 + 1), RM_CONFLICT) << "a record the run never changed";
  EXPECT_EQ(set("ann", 10), 0);
  EXPECT_EQ(set("bob", 10), 0);
  EXPECT_EQ(changes_of("ann", 1).standing, -1) << "undone";
  EXPECT_EQ(changes_of("ann", 2).standing, 1);
  // The undo undone: the run's changes stand again.
  declare("vtrel-undo", 10, 2);
  EXPECT_EQ(set("ann", 11), 0);
  EXPECT_EQ(changes_of("ann", 1).standing, 0);
  EXPECT_EQ(changes_of("ann", 2).standing, -1);
  // Changed since by a run: no undo of run 1 puts it back.
  declare("vtrel", 10);
  ASSERT_EQ(set("ann", 20), 0);
  declare("vtrel-undo", 10, 1);
  EXPECT_EQ(set("ann", 10), RM_CONFLICT);
  EXPECT_EQ(sql("f.dat", "SELECT hex(substr(data, 13, 1)) FROM rm_record WHERE position = 1"),
            "14");
}

TEST_F(RunRecord, RunsBeyondTheNumberKeptGoAndTheirEntriesWithTheNextWrite) {
  for (int run = 1; run <= 3; ++run) {
    declare("vtrel", 2);
    ASSERT_EQ(set("ann", static_cast<uint8_t>(10 + run)), 0);
  }
  std::vector<rm_run_info> kept = runs();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 3);
  EXPECT_EQ(kept[1].id, 2);
  rm_record_changes ann = changes_of("ann", 3);
  ASSERT_EQ(ann.changes.size(), 2u) << "run 1's entry went with run 3's write";
  EXPECT_EQ(ann.changes[0].run, 2);
  EXPECT_EQ(ann.standing, 1);
  // An undo keeps the run it undoes, whatever the number kept.
  declare("vtrel-undo", 1, 2);
  ASSERT_EQ(set("bob", 9), RM_CONFLICT);  // a refused change begins no run
  EXPECT_EQ(runs().size(), 2u);
  declare("vtrel-undo", 1, 3);
  ASSERT_EQ(set("ann", 12), 0);
  kept = runs();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 4);
  EXPECT_EQ(kept[1].id, 3);
  EXPECT_TRUE(file_is_sound("f.dat"));
}

TEST_F(RunRecord, AWriterThatChangesNothingLeavesTheFileAsItWas) {
  struct stat before {
  }, after{};
  ASSERT_EQ(stat("f.dat", &before), 0);
  const std::string bytes = read_file("f.dat");
  declare("vtrel", 10);
  {
    rm_block b;
    ASSERT_EQ(b.open("f.dat"), 0);
    ASSERT_EQ(b.get(RM_OP_GET_FIRST, 0), 0);
    do ASSERT_EQ(b.put(RM_OP_UPDATE, b.record()), 0);  // each record's own bytes
    while (b.get(RM_OP_GET_NEXT, 0) == 0);
    ASSERT_EQ(b.close(), 0);
  }
  ASSERT_EQ(stat("f.dat", &after), 0);
  EXPECT_EQ(read_file("f.dat"), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(runs().empty()) << "a run that changes nothing keeps nothing";
  EXPECT_FALSE(std::filesystem::exists("f.dat-wal"));
}

TEST_F(RunRecord, AFileOfTheSecondVersionIsBroughtUpToDateBeforeItsFirstChange) {
  // The file as the second schema version made it: no history, no runs.
  sql("f.dat",
      "ALTER TABLE rm_record DROP COLUMN history; DROP TABLE rm_run; "
      "PRAGMA user_version = 2");
  ASSERT_TRUE(file_is_sound("f.dat"));
  EXPECT_TRUE(runs().empty());
  declare("vtrel", 10);
  ASSERT_EQ(set("ann", 10), 0);  // its own bytes: nothing written, the file stays as it is
  EXPECT_EQ(sql("f.dat", "PRAGMA user_version"), "2");
  ASSERT_EQ(set("ann", 11), 0);
  EXPECT_EQ(sql("f.dat", "PRAGMA user_version"), "3");
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(changes_of("ann", 1).standing, 0);
  EXPECT_TRUE(file_is_sound("f.dat"));
}

TEST_F(RunRecord, ADamagedRecordOfRunsIsDamage) {
  declare("vtrel", 10);
  ASSERT_EQ(set("ann", 11), 0);
  rm_declare_run("f.dat", {});
  struct {
    const char *what, *damage, *named;
    bool request_fails;
  } cases[] = {
      {"a history cut short", "UPDATE rm_record SET history = substr(history, 1, 5)",
       "record at position 1: history damaged", true},
      {"a history that is text", "UPDATE rm_record SET history = 'x' WHERE history IS NOT NULL",
       "record at position 1: history is not a byte string", true},
      {"a range beyond the record", "UPDATE rm_record SET history = x'02a01401000100' ",
       "history damaged", true},
      {"a run's stamp key", "UPDATE rm_run SET stamp_key = -1", "run 1: stamp key out of range",
       false},
      {"a run's arguments", "UPDATE rm_run SET arguments = x'41'",
       "run 1: arguments not as written", false},
  };
  const std::string healthy = read_file("f.dat");
  for (const auto &c : cases) {
    {
      std::ofstream out("f.dat", std::ios::binary | std::ios::trunc);
      out << healthy;
    }
    sql("f.dat", c.damage);
    std::vector<std::string> problems;
    ASSERT_EQ(rm_check_file("f.dat", &problems), 0) << c.what;
    ASSERT_FALSE(problems.empty()) << c.what;
    EXPECT_NE(problems[0].find(c.named), std::string::npos) << c.what << ": " << problems[0];
    rm_block b;
    ASSERT_EQ(b.open("f.dat"), 0) << c.what;
    std::vector<rm_run_info> kept;
    if (c.request_fails)
      EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), RM_IO_ERROR) << c.what;
    else
      EXPECT_EQ(rm_read_runs(b.pos, &kept), RM_IO_ERROR) << c.what;
    b.close();
  }
}

}  // namespace
