// Record files in an operator's hands: copies put back over a file whose log
// a killed run left, companions removed, replaced or turned into something
// else while a writer runs or after it died, files switched to another
// journal mode, and the statuses that OS failures answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recman/status.h"
#include "recman_helpers.h"
#include "test_helpers.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t GET_EQUAL = 5, GET_NEXT = 6, GET_FIRST = 12, INSERT = 2, UPDATE = 3;
constexpr int RECORDS = 30;

// The notices of the record manager, kept for the test to look at.
std::vector<std::string> &notices() {
  static std::vector<std::string> lines;
  return lines;
}

// 40-byte records: key 0 the name (10 bytes), byte 12 a number.
std::string person(int i, char number) {
  std::string r(40, '.');
  const std::string name = "p" + std::to_string(i);
  r.replace(0, 10, std::string(10, '\0'));
  r.replace(0, name.size(), name);
  r[12] = number;
  return r;
}

// `cp FROM TO`: TO's bytes replaced by FROM's, TO keeping its inode.
void copy_over(const std::string &from, const std::string &to) {
  const std::string bytes = read_file(from);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class RecordFiles : public InFreshFolder {
 protected:
  RecordFiles() : InFreshFolder("files_") {}
  void SetUp() override {
    rm_install();
    InFreshFolder::SetUp();
    notices().clear();
    rm_set_notice_handler([](const char *line) { notices().emplace_back(line); });
  }
  void TearDown() override {
    rm_set_notice_handler(nullptr);
    InFreshFolder::TearDown();
  }

  // people.dat with RECORDS records of number '0', closed.
  static void make_people(const std::string &name = "people.dat") {
    ASSERT_EQ(create_file(name, file_spec(40, {{{1, 10, 0, TYPE_ZSTRING}}})), 0);
    rm_block b;
    ASSERT_EQ(b.open(name), 0);
    for (int i = 0; i < RECORDS; ++i) ASSERT_EQ(b.put(INSERT, person(i, '0')), 0);
    ASSERT_EQ(b.close(), 0);
  }

  // How many records have number `number`; -1 when the file does not open.
  static int count(char number, const std::string &name = "people.dat") {
    rm_block b;
    if (b.open(name, -2) != 0) return -1;
    int n = 0;
    for (int16_t st = b.get(GET_FIRST, 0); st == 0; st = b.get(GET_NEXT, 0))
      n += b.record()[12] == number;
    b.close();
    return n;
  }

  // In a peer: sets the number of records first..last-1 to `number`, each
  // its own commit. Returns the first status that is not 0.
  static int16_t change(rm_peer &peer, int first, int last, char number) {
    for (int i = first; i < last; ++i) {
      const std::string name = "p" + std::to_string(i);
      if (int16_t st = peer.request(GET_EQUAL, name)) return st;
      if (int16_t st = peer.request(UPDATE, person(i, number))) return st;
    }
    return 0;
  }

  // A writer that commits and is killed, leaving its log beside the file.
  static void killed_writer(const std::string &name, int first, int last, char number) {
    rm_peer peer(name);
    ASSERT_EQ(change(peer, first, last, number), 0);
    kill(peer.pid(), SIGKILL);
  }

  // A rollback journal that a crash left beside a database of another
  // program, moved to `name`.
  static void make_foreign_journal(const std::string &name) {
    const pid_t child = fork();
    if (child == 0) {
      sqlite3 *db = nullptr;
      sqlite3_open("foreign.db", &db);
      sqlite3_exec(db,
                   "PRAGMA journal_mode = DELETE; CREATE TABLE t(x); "
                   "INSERT INTO t VALUES (zeroblob(10000)); BEGIN; UPDATE t SET x = zeroblob(20000);",
                   nullptr, nullptr, nullptr);
      sqlite3_db_cacheflush(db);
      _exit(0);  // the transaction is left in the journal
    }
    waitpid(child, nullptr, 0);
    ASSERT_GT(fs::file_size("foreign.db-journal"), 0u);
    fs::rename("foreign.db-journal", name);
  }

  // Empties the test's folder, which stays its working directory.
  static void clear_folder() {
    for (const auto &entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
    notices().clear();
  }

  static std::vector<std::string> set_aside(const std::string &prefix) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator("."))
      if (entry.path().filename().string().starts_with(prefix))
        found.push_back(entry.path().filename().string());
    return found;
  }
};

// A pass killed half way leaves its log; an older copy of the file is put
// back over it with cp (which keeps the inode). The log is applied only to
// the state of the file it was written against: the copy opens exactly as
// it was, the log set aside under a name that says what it is, with a notice;
// the file itself, and a copy of the very state the log began from, get
// every change whose request returned. Real processes, killed with SIGKILL.
TEST_F(RecordFiles, LeftOverLogMeetsACopyPutBack) {
  // The run changes 15 records in one process, which closes the file, and
  // the other 15 in a second one, which is killed.
  enum copy_time { NO_COPY, BEFORE_RUN, WHILE_OPEN, AT_REOPEN };
  const struct {
    const char *what;
    copy_time copy;
    int changed_after;  // records with the run's number after the copy is put back
  } cases[] = {
      {"no copy: every change is kept", NO_COPY, RECORDS},
      {"a copy from before the run", BEFORE_RUN, 0},
      {"a copy taken while the run had the file open, before it opened it again", WHILE_OPEN, 0},
      {"a copy of the file as the run left it when it closed it half way", AT_REOPEN, RECORDS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    clear_folder();
    make_people();
    if (c.copy == BEFORE_RUN) fs::copy_file("people.dat", "backup.dat");
    {
      rm_peer run("people.dat");
      ASSERT_EQ(change(run, 0, 15, '1'), 0);
      if (c.copy == WHILE_OPEN) fs::copy_file("people.dat", "backup.dat");
    }
    if (c.copy == AT_REOPEN) fs::copy_file("people.dat", "backup.dat");
    killed_writer("people.dat", 15, RECORDS, '1');
    ASSERT_GT(fs::file_size("people.dat-wal"), 0u);
    if (c.copy != NO_COPY) copy_over("backup.dat", "people.dat");
    EXPECT_EQ(count('1'), c.changed_after);
    EXPECT_TRUE(file_is_sound("people.dat"));
    const bool stale = c.changed_after == 0;
    EXPECT_EQ(set_aside("people.dat-wal.stale-").size(), stale ? 1u : 0u);
    EXPECT_EQ(notices().size(), stale ? 1u : 0u);
    if (!notices().empty()) {
      EXPECT_NE(notices()[0].find("not written against this state of the file"),
                std::string::npos);
    }
  }
}

// What an operator may do to one companion of a record file (the log, its
// index, a journal), with a writer of the file alive or killed: nothing, rm,
// mv another record file's companion over it, cp an older copy of its own
// (from an earlier run) over it, a fifo or a folder put in its place. Each
// case: the writer's next change (when alive), another process's open, and,
// once the writer is gone and what is not a file was moved away, the file:
// sound, and holding either every change the writer committed (20, or 21
// with the one after the act), or those the file had before the writer
// began (0), never a mix. No open hangs.
TEST_F(RecordFiles, CompanionsInEveryState) {
  enum state { PRESENT, REMOVED, REPLACED, STALE, FIFO, FOLDER, EARLIER };
  const char *const state_names[] = {"present",  "removed",  "replaced",         "stale",
                                     "a fifo",   "a folder", "an earlier copy"};
  constexpr int16_t OK = 0, STOPS = RM_IO_ERROR, IN_USE = RM_FILE_IN_USE, NOT_A_FILE = RM_IO_ERROR;
  const struct {
    const char *suffix;
    state act;
    bool writer_alive;
    int16_t writer_next, open;
    int changed;
    bool set_aside;  // a stale companion was set aside
  } cases[] = {
      // No writer: the log a killed writer left is applied, or set aside
      // when it is not the file's; an index is built again from the log.
      {"-wal", PRESENT, false, OK, OK, 20, false},
      {"-wal", REMOVED, false, OK, OK, 0, false},
      {"-wal", REPLACED, false, OK, OK, 0, true},
      {"-wal", STALE, false, OK, OK, 0, true},
      {"-wal", FIFO, false, OK, NOT_A_FILE, 0, false},
      {"-wal", FOLDER, false, OK, NOT_A_FILE, 0, false},
      {"-shm", PRESENT, false, OK, OK, 20, false},
      {"-shm", REMOVED, false, OK, OK, 20, false},
      {"-shm", REPLACED, false, OK, OK, 20, false},
      {"-shm", STALE, false, OK, OK, 20, false},
      {"-shm", FIFO, false, OK, NOT_A_FILE, 20, false},
      {"-shm", FOLDER, false, OK, NOT_A_FILE, 20, false},
      {"-journal", PRESENT, false, OK, OK, 20, false},
      {"-journal", REMOVED, false, OK, OK, 20, false},
      {"-journal", REPLACED, false, OK, OK, 20, true},
      {"-journal", STALE, false, OK, OK, 20, true},
      {"-journal", FIFO, false, OK, NOT_A_FILE, 20, false},
      {"-journal", FOLDER, false, OK, NOT_A_FILE, 20, false},
      // A writer alive: it stops before its next commit once its log or index
      // is not the one at the name, and nobody writes beside it; what it
      // committed stays, but for a log written over.
      {"-wal", PRESENT, true, OK, OK, 21, false},
      {"-wal", REMOVED, true, STOPS, IN_USE, 20, false},
      {"-wal", REPLACED, true, STOPS, IN_USE, 20, true},
      {"-wal", STALE, true, STOPS, IN_USE, 0, true},
      {"-wal", FIFO, true, STOPS, NOT_A_FILE, 20, false},
      {"-wal", FOLDER, true, STOPS, NOT_A_FILE, 20, false},
      {"-shm", PRESENT, true, OK, OK, 21, false},
      {"-shm", REMOVED, true, STOPS, IN_USE, 20, false},
      {"-shm", REPLACED, true, STOPS, IN_USE, 20, false},
      {"-shm", STALE, true, STOPS, IN_USE, 20, false},
      {"-shm", FIFO, true, STOPS, NOT_A_FILE, 20, false},
      {"-shm", FOLDER, true, STOPS, NOT_A_FILE, 20, false},
      {"-journal", PRESENT, true, OK, OK, 21, false},
      {"-journal", REMOVED, true, OK, OK, 21, false},
      {"-journal", REPLACED, true, OK, IN_USE, 21, true},
      {"-journal", STALE, true, OK, IN_USE, 21, true},
      {"-journal", FIFO, true, OK, NOT_A_FILE, 21, false},
      {"-journal", FOLDER, true, OK, NOT_A_FILE, 21, false},
      // An older copy from the writer's own run (taken after its fifth
      // change): the log holds a part of what was committed, the index knows
      // of less than the log holds.
      {"-wal", EARLIER, false, OK, OK, 5, false},
      {"-shm", EARLIER, false, OK, OK, 20, false},
      {"-wal", EARLIER, true, STOPS, IN_USE, 5, false},
      {"-shm", EARLIER, true, STOPS, IN_USE, 20, false},
  };
  for (const auto &c : cases) {
    const std::string companion = std::string("people.dat") + c.suffix;
    SCOPED_TRACE(companion + " " + state_names[c.act] +
                 (c.writer_alive ? ", writer alive" : ", writer killed"));
    clear_folder();
    make_people();
    // An earlier run of this file leaves its log and index, kept as copies,
    // and a journal of another database left by a crash; then the log is
    // taken in. Another record file's log and index are left by a killed
    // writer.
    killed_writer("people.dat", 29, 30, '9');
    fs::copy_file("people.dat-wal", "old-wal");
    fs::copy_file("people.dat-shm", "old-shm");
    {
      rm_block b;
      ASSERT_EQ(b.open("people.dat"), 0);  // a writer's last close takes the log in
      ASSERT_EQ(b.close(), 0);
      ASSERT_FALSE(fs::exists("people.dat-wal"));
    }
    ASSERT_EQ(count('9'), 1);
    make_people("other.dat");
    killed_writer("other.dat", 0, 5, '7');
    make_foreign_journal("old-journal");

    auto writer = std::make_unique<rm_peer>("people.dat");
    ASSERT_EQ(change(*writer, 0, 5, '1'), 0);
    fs::copy_file("people.dat-wal", "earlier-wal");
    fs::copy_file("people.dat-shm", "earlier-shm");
    ASSERT_EQ(change(*writer, 5, 20, '1'), 0);
    if (!c.writer_alive) {
      kill(writer->pid(), SIGKILL);
      writer.reset();
    }
    switch (c.act) {
      case PRESENT:
        break;
      case REMOVED:
        fs::remove(companion);
        break;
      case REPLACED:
        fs::rename(std::string("other.dat") + (c.suffix == std::string("-journal") ? "-wal" : c.suffix),
                   companion);
        if (c.suffix == std::string("-journal")) fs::rename("old-journal", companion);
        break;
      case STALE:
        copy_over(std::string("old") + c.suffix, companion);
        break;
      case FIFO:
        fs::remove(companion);
        ASSERT_EQ(mkfifo(companion.c_str(), 0600), 0);
        break;
      case FOLDER:
        fs::remove(companion);
        fs::create_directory(companion);
        break;
      case EARLIER:
        copy_over(std::string("earlier") + c.suffix, companion);
        break;
    }
    if (writer) {
      EXPECT_EQ(change(*writer, 20, 21, '1'), c.writer_next);
    }
    {
      rm_peer opener("people.dat");
      EXPECT_EQ(opener.request(GET_FIRST), c.open);
    }
    writer.reset();
    if (c.act == FIFO || c.act == FOLDER) fs::remove(companion);  // the operator's next step
    EXPECT_EQ(count('1'), c.changed);
    EXPECT_TRUE(file_is_sound("people.dat"));
    EXPECT_EQ(!set_aside(companion + ".stale-").empty(), c.set_aside);
  }
}

}  // namespace
