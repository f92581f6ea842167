// Record files in an operator's hands: copies put back over a file whose log
// a killed run left, companions removed, replaced or turned into something
// else while a writer runs or after it died, files switched to another
// journal mode, and the statuses that OS failures answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "recman/recman.h"
#include "recman/status.h"
#include "recman/upkeep.h"
#include "recman_helpers.h"
#include "test_helpers.h"

namespace {

namespace fs = std::filesystem;

constexpr int RECORDS = 30;

// The notices of the record manager, kept for the test to look at.
std::vector<std::string> &notices() {
  static std::vector<std::string> lines;
  return lines;
}

// 40-byte records: key 0 the name (10 bytes), byte 12 a number.
std::string person(int i, char number) {
  std::string r(40, '.');
  const std::string name = std::string("p").append(std::to_string(i));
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
    ASSERT_EQ(create_file(name, make_layout_block(40, {{{1, 10, 0, TYPE_ZSTRING}}})), 0);
    rm_block b;
    ASSERT_EQ(b.open(name), 0);
    for (int i = 0; i < RECORDS; ++i) ASSERT_EQ(b.put(RM_OP_INSERT, person(i, '0')), 0);
    ASSERT_EQ(b.close(), 0);
  }

  // How many records have number `number`; -1 when the file does not open.
  static int count(char number, const std::string &name = "people.dat") {
    rm_block b;
    if (b.open(name, -2) != 0) return -1;
    int n = 0;
    for (int16_t st = b.get(RM_OP_GET_FIRST, 0); st == 0; st = b.get(RM_OP_GET_NEXT, 0))
      n += b.record()[12] == number;
    b.close();
    return n;
  }

  // In a peer: sets the number of records first..last-1 to `number`, each
  // its own commit. Returns the first status that is not 0.
  static int16_t change(rm_peer &peer, int first, int last, char number) {
    for (int i = first; i < last; ++i) {
      const std::string name = "p" + std::to_string(i);
      if (int16_t st = peer.request(RM_OP_GET_EQUAL, name)) return st;
      if (int16_t st = peer.request(RM_OP_UPDATE, person(i, number))) return st;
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
      sqlite3_exec(
          db,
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
// the file itself gets every change whose request returned. A copy of the
// state the killed writer found is no state its log was written against
// either: a writer moves the file to a state of its own as it opens. Real
// processes, killed with SIGKILL.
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
      {"a copy of the file as the run left it when it closed it half way", AT_REOPEN, 15},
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
    const bool stale = c.copy != NO_COPY;
    EXPECT_EQ(set_aside("people.dat-wal.stale-").size(), stale ? 1u : 0u);
    EXPECT_EQ(notices().size(), stale ? 1u : 0u);
    if (!notices().empty()) {
      EXPECT_NE(notices()[0].find("not written against this state of the file"), std::string::npos);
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
  const char *const state_names[] = {"present", "removed",  "replaced",       "stale",
                                     "a fifo",  "a folder", "an earlier copy"};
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
        fs::rename(
            std::string("other.dat") + (c.suffix == std::string("-journal") ? "-wal" : c.suffix),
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
      EXPECT_EQ(opener.request(RM_OP_GET_FIRST), c.open);
    }
    writer.reset();
    if (c.act == FIFO || c.act == FOLDER) fs::remove(companion);  // the operator's next step
    EXPECT_EQ(count('1'), c.changed);
    EXPECT_TRUE(file_is_sound("people.dat"));
    EXPECT_EQ(!set_aside(companion + ".stale-").empty(), c.set_aside);
  }
}

// Something other than a regular file where the record file belongs: a
// status that says it is not a record file, a detail that says what is there,
// and no wait on a fifo.
TEST_F(RecordFiles, NotAFileWhereTheFileBelongs) {
  ASSERT_EQ(mkfifo("fifo.dat", 0600), 0);
  fs::create_directory("folder.dat");
  fs::create_symlink("/dev/null", "device.dat");
  const struct {
    const char *name, *kind;
  } cases[] = {
      {"fifo.dat", "a fifo"}, {"folder.dat", "a folder"}, {"device.dat", "a character device"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rm_peer opener(c.name);  // another process: a hang ends it, and the request answers -1
    EXPECT_EQ(opener.request(RM_OP_GET_FIRST), RM_NOT_A_RECORD_FILE);
    rm_block b;
    EXPECT_EQ(b.open(c.name, -2), RM_NOT_A_RECORD_FILE);
    EXPECT_NE(std::string(rm_last_detail()).find(c.kind), std::string::npos) << rm_last_detail();
  }
}

// Each operating system cause answers the status that names it, from one
// table, and the cause is kept for the caller to name in words.
TEST_F(RecordFiles, OperatingSystemCausesAnswerTheirStatus) {
  make_people();
  fs::create_directory("folder");
  fs::create_symlink("loop-b.dat", "loop-a.dat");
  fs::create_symlink("loop-a.dat", "loop-b.dat");
  const std::string long_name = std::string(300, 'n') + ".dat";
  const struct {
    const char *what;
    std::string name;
    int16_t status;
    int error;
  } cases[] = {
      {"no such file", "missing.dat", RM_FILE_NOT_FOUND, ENOENT},
      {"no such folder", "nowhere/people.dat", RM_FILE_NOT_FOUND, ENOENT},
      {"a folder taken for a folder's part", "people.dat/x.dat", RM_FILE_NOT_FOUND, ENOTDIR},
      {"a name too long", long_name, RM_INVALID_NAME, ENAMETOOLONG},
      {"a loop of symbolic links", "loop-a.dat", RM_INVALID_NAME, ELOOP},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    rm_block b;
    std::string key = c.name;
    key.resize(std::min<size_t>(key.size(), 254));
    if (c.error == ENAMETOOLONG) {
      // The key buffer holds 255 bytes: the long name is reached through a
      // link whose text is short, and whose target's name is too long.
      fs::remove("long.dat");
      symlink(c.name.c_str(), "long.dat");
      key = "long.dat";
    }
    EXPECT_EQ(b.open(key, -2), c.status);
    EXPECT_EQ(rm_last_os_error(), c.error) << std::strerror(rm_last_os_error());
  }
  // No permission, and a file in use: in other processes.
  if (geteuid() == 0) {
    chmod("people.dat", 0600);
    const pid_t child = fork();
    if (child == 0) {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
      rm_block b;
      const int16_t st = b.open("people.dat", -2);
      _exit(st == RM_ACCESS_DENIED && rm_last_os_error() == EACCES ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
  }
  rm_block exclusive;
  ASSERT_EQ(exclusive.open("people.dat", -4), 0);
  {
    rm_peer other("people.dat");
    EXPECT_EQ(other.request(RM_OP_GET_FIRST), RM_FILE_IN_USE);
  }
  exclusive.close();
  // A file size limit is a full disk: the file can grow no more.
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    rm_block b;
    if (b.open("people.dat") != 0) _exit(100);
    for (int i = 0; i < 100000; ++i) {
      std::string r = person(100 + i, 'x');
      const int16_t st = b.put(RM_OP_INSERT, r);
      if (st != 0) _exit(st == RM_DISK_FULL && rm_last_os_error() == EFBIG ? 0 : st);
    }
    _exit(101);
  }
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_TRUE(file_is_sound("people.dat"));
}

// A record file that another program switched to a rollback journal is put
// back into write-ahead-log mode at its next open, once a crashed transaction
// that program left in its journal is rolled back; a reader that may not
// write it reads it as it stands. Nothing but a record file is changed.
TEST_F(RecordFiles, RollbackJournalModeIsPutBack) {
  make_people();
  auto switch_mode = [](const char *file, const char *then) {
    const pid_t child = fork();
    if (child == 0) {
      sqlite3 *db = nullptr;
      sqlite3_open(file, &db);
      sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
      sqlite3_exec(db, then, nullptr, nullptr, nullptr);
      sqlite3_db_cacheflush(db);
      _exit(0);  // a transaction begun in `then` is left in the journal
    }
    waitpid(child, nullptr, 0);
  };
  auto header_mode = [](const char *file) { return static_cast<int>(read_file(file)[18]); };
  switch_mode("people.dat", "BEGIN; UPDATE rm_record SET data = zeroblob(40);");
  ASSERT_EQ(header_mode("people.dat"), 1);
  ASSERT_GT(fs::file_size("people.dat-journal"), 0u);
  if (geteuid() == 0) {
    // A reader that may not write the file or its folder: refused, with the way back.
    chmod(".", 0755);
    const pid_t child = fork();
    if (child == 0) {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
      rm_block b;
      _exit(b.open("people.dat", -2) == RM_ACCESS_DENIED ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(count('0'), RECORDS);  // the crashed transaction rolled back
  EXPECT_EQ(header_mode("people.dat"), 2);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_NE(notices()[0].find("put back into write-ahead-log mode"), std::string::npos);
  EXPECT_TRUE(file_is_sound("people.dat"));
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  ASSERT_EQ(b.put(RM_OP_INSERT, person(99, '5')), 0);
  b.close();
  EXPECT_EQ(count('5'), 1);
  // Another program's database in rollback-journal mode is left as it is.
  switch_mode("foreign.db", "CREATE TABLE t(x)");
  const std::string before = read_file("foreign.db");
  EXPECT_EQ(b.open("foreign.db"), RM_NOT_A_RECORD_FILE);
  EXPECT_EQ(read_file("foreign.db"), before);
}

// The folder's names, but for `except`.
std::vector<std::string> names_in(const std::string &folder, const std::string &except = "") {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder))
    if (entry.path().filename() != except) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Create on a disk with less and less room: it answers 18, leaving nothing
// behind, or 0 and a file that opens and passes the check; never 0 and a file
// that does not open. (A small file system of its own, in a mount namespace.)
TEST_F(RecordFiles, CreateOnAFullDisk) {
  const pid_t child = fork();
  if (child == 0) try {
      fs::create_directory("small");
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "small", "tmpfs", 0, "size=512k") != 0)
        _exit(77);
      int made = 0;
      for (int room = 0; room <= 160; room += 4) {
        for (const auto &entry : fs::directory_iterator("small")) fs::remove_all(entry.path());
        std::ofstream("small/filler").close();
        while (true) {  // fill the disk, then free `room` KiB
          std::ofstream out("small/filler", std::ios::app | std::ios::binary);
          out << std::string(4096, 'f');
          out.flush();
          if (!out) break;
        }
        fs::resize_file("small/filler",
                        fs::file_size("small/filler") -
                            std::min<uintmax_t>(fs::file_size("small/filler"), room * 1024u));
        const int16_t st =
            create_file("small/people.dat", make_layout_block(40, {{{1, 10, 0, TYPE_ZSTRING}}}));
        const std::vector<std::string> left = names_in("small", "filler");
        if (st == 0) {
          ++made;
          if (left != std::vector<std::string>{"people.dat"} || !file_is_sound("small/people.dat"))
            _exit(1);
        } else if (st != RM_DISK_FULL || !left.empty()) {
          std::fprintf(stderr, "room %d KiB: status %d, %zu left\n", room, st, left.size());
          _exit(2);
        }
      }
      _exit(made > 0 ? 0 : 3);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(4);
    }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A caller's build of a whole file (the restore of a saved file, say): the new
// file is filled through ordinary requests beside the old one, checked, and
// only then put in its place; a build that fails, or whose filler leaves the
// file open, or of a file open elsewhere, leaves the old file exactly as it
// was and nothing of the new one.
TEST_F(RecordFiles, BuildBesideAndInstall) {
  make_people();
  const std::vector<uint8_t> layout_block = make_layout_block(40, {{{1, 10, 0, TYPE_ZSTRING}}});
  struct fill_plan {
    int records;
    int16_t answer;  // what the filler returns
    bool leave_open;
  };
  auto fill = [](const char *name, void *context) -> int {
    const auto &plan = *static_cast<const fill_plan *>(context);
    rm_block b;
    if (const int16_t st = b.open(name)) return st;
    for (int i = 0; i < plan.records; ++i)
      if (const int16_t st = b.put(RM_OP_INSERT, person(i, '6'))) return st;
    if (!plan.leave_open) b.close();
    return plan.answer;
  };
  const struct {
    const char *what;
    fill_plan plan;
    bool held_elsewhere;
    int16_t status;
  } cases[] = {
      {"the filler gives up", {10, RM_IO_ERROR, false}, false, RM_IO_ERROR},
      {"the filler leaves the file open", {10, 0, true}, false, RM_FILE_IN_USE},
      {"the old file is open elsewhere", {10, 0, false}, true, RM_FILE_IN_USE},
      {"no replace", {10, 0, false}, false, RM_FILE_EXISTS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<rm_peer> holder;
    if (c.held_elsewhere) {
      holder = std::make_unique<rm_peer>("people.dat");
      ASSERT_EQ(holder->request(RM_OP_GET_FIRST), 0);
    }
    const bool replace = c.status != RM_FILE_EXISTS;
    const std::string before = read_file("people.dat");
    EXPECT_EQ(
        rm_build_file("people.dat", layout_block.data(), static_cast<uint16_t>(layout_block.size()),
                      replace, fill, const_cast<fill_plan *>(&c.plan)),
        c.status);
    EXPECT_TRUE(read_file("people.dat") == before) << "the old file was changed";
    holder.reset();
    EXPECT_EQ(names_in("."), std::vector<std::string>{"people.dat"});
  }
  fill_plan whole{RECORDS + 5, 0, false};
  ASSERT_EQ(rm_build_file("people.dat", layout_block.data(),
                          static_cast<uint16_t>(layout_block.size()), true, fill, &whole),
            0);
  EXPECT_EQ(count('6'), RECORDS + 5);
  EXPECT_TRUE(file_is_sound("people.dat"));
  EXPECT_EQ(names_in("."), std::vector<std::string>{"people.dat"});
}

// A child that holds a transaction of the caller open on people.dat (in
// `mode`), made `before` it waits (waiting_child).
struct transaction_child : waiting_child {
  transaction_child(int16_t mode, const std::function<bool(rm_block &)> &before,
                    const std::function<bool(rm_block &)> &then)
      : waiting_child(
            mode, [before](rm_block &b) { return b.plain(19) == 0 && before(b); }, then) {}
};

// A read held open in a transaction by a process that makes no request (a
// save blocked on a pipe nobody reads) does not make a writer's log grow
// without bound: once the log has grown by RM_READER_PIN_PAGES since the read
// began, the read is ended, the log is restarted, and the reader's next
// request says that its transaction was ended.
TEST_F(RecordFiles, BlockedReaderDoesNotPinTheLog) {
  make_people();
  transaction_child reader(
      -2, [](rm_block &b) { return b.get(RM_OP_GET_FIRST, 0) == 0; },
      [](rm_block &b) {
        return b.get(RM_OP_GET_NEXT, 0) == RM_TRANSACTION_ERROR &&
               b.plain(20) == RM_TRANSACTION_ERROR;
      });
  ASSERT_EQ(reader.answer(), 'y');
  rm_block w;
  ASSERT_EQ(w.open("people.dat"), 0);
  uintmax_t largest = 0;
  for (uint32_t i = 0; i < 2 * RM_READER_PIN_PAGES; ++i) {
    ASSERT_EQ(w.get(RM_OP_GET_EQUAL, 0, "p" + std::to_string(i % RECORDS)), 0);
    ASSERT_EQ(
        w.put(RM_OP_UPDATE, person(static_cast<int>(i % RECORDS), static_cast<char>('a' + i % 26))),
        0);
    if (i % 512 == 0) largest = std::max(largest, fs::file_size("people.dat-wal"));
  }
  w.close();
  EXPECT_LE(largest, uintmax_t{RM_LOG_LIMIT_PAGES} * (4096 + 24));
  EXPECT_LT(largest, uintmax_t{2 * RM_READER_PIN_PAGES} * 4096);  // it did not pin it all
  ASSERT_TRUE(reader.go_on());
  EXPECT_EQ(reader.answer(), 'y');
  EXPECT_EQ(waitpid(reader.pid(), nullptr, 0), reader.pid());
  EXPECT_TRUE(file_is_sound("people.dat"));
}

// A process stopped from the terminal (Ctrl-Z) inside a transaction holds no
// lock while stopped: its transaction is ended before it stops, so others
// write and the log is taken in meanwhile; continued, its changes go into a
// transaction that End rolls back, saying so, and nothing of it is kept.
TEST_F(RecordFiles, StopInsideATransactionEndsIt) {
  make_people();
  transaction_child writer(
      0, [](rm_block &b) { return b.put(RM_OP_INSERT, person(100, 's')) == 0; },
      [](rm_block &b) {
        return b.put(RM_OP_INSERT, person(101, 's')) == 0 && b.plain(20) == RM_TRANSACTION_ERROR;
      });
  ASSERT_EQ(writer.answer(), 'y');
  ASSERT_EQ(kill(writer.pid(), SIGTSTP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(writer.pid(), &status, WUNTRACED), writer.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  EXPECT_EQ(b.put(RM_OP_INSERT, person(102, 't')), 0);  // the stopped writer holds no write lock
  b.close();
  ASSERT_EQ(kill(writer.pid(), SIGCONT), 0);
  ASSERT_TRUE(writer.go_on());
  EXPECT_EQ(writer.answer(), 'y');
  EXPECT_EQ(waitpid(writer.pid(), nullptr, 0), writer.pid());
  EXPECT_EQ(count('s'), 0);
  EXPECT_EQ(count('t'), 1);
  EXPECT_TRUE(file_is_sound("people.dat"));
}

// A transaction over two files, with a second process holding one of them:
// a file opened inside the transaction that cannot join it (another process
// writes it) fails to open and the transaction goes on; Abort undoes every
// file's part; and End writes every file's part to its log before it commits
// the first, so that a failure on the way (here a file size limit) commits
// nothing.
TEST_F(RecordFiles, TransactionOverTwoFiles) {
  make_people();
  ASSERT_EQ(create_file("big.dat", make_layout_block(4000, {{{1, 10, 0, TYPE_ZSTRING}}})), 0);
  auto big = [](int i) {
    std::string r(4000, 'b');
    r.replace(0, 10, std::string(10, '\0'));
    r.replace(0, std::to_string(i).size(), std::to_string(i));
    return r;
  };
  rm_block a, b;
  ASSERT_EQ(a.open("people.dat"), 0);
  {
    rm_peer holder("big.dat");  // holds big.dat's write lock in a transaction
    ASSERT_EQ(holder.request(19), 0);
    ASSERT_EQ(holder.request(RM_OP_INSERT, big(0)), 0);
    ASSERT_EQ(a.plain(19), 0);
    ASSERT_EQ(a.put(RM_OP_INSERT, person(100, 'o')), 0);
    EXPECT_EQ(b.open("big.dat"), RM_FILE_IN_USE);
    ASSERT_EQ(a.plain(20), 0);  // the transaction went on without it
  }
  EXPECT_EQ(count('o'), 1);
  ASSERT_EQ(b.open("big.dat"), 0);
  ASSERT_EQ(a.plain(19), 0);
  ASSERT_EQ(a.put(RM_OP_INSERT, person(101, 'x')), 0);
  ASSERT_EQ(b.put(RM_OP_INSERT, big(1)), 0);
  ASSERT_EQ(a.plain(21), 0);
  EXPECT_EQ(count('x'), 0);
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "1"), RM_KEY_NOT_FOUND);
  a.close();
  b.close();

  const pid_t child = fork();
  if (child == 0) {
    rm_block x, y;
    if (x.open("people.dat") != 0 || y.open("big.dat") != 0 || x.plain(19) != 0) _exit(10);
    if (x.put(RM_OP_INSERT, person(102, 'e')) != 0) _exit(11);
    for (int i = 10; i < 20; ++i)
      if (y.put(RM_OP_INSERT, big(i)) != 0) _exit(12);
    // Room for people.dat's part in its log, not for big.dat's.
    const rlimit limit{24 * 1024, 24 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int16_t end = x.plain(20);
    _exit(end == RM_DISK_FULL ? 0 : 20 + end);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_EQ(count('e'), 0);
  EXPECT_TRUE(file_is_sound("people.dat"));
  EXPECT_TRUE(file_is_sound("big.dat"));
}

// Snapshots end by the idleness of their own file: a process busy on one
// file does not keep another file's snapshot, and so its log, for ever.
TEST_F(RecordFiles, IdlenessIsPerFile) {
  make_people();
  make_people("other.dat");
  rm_block busy, idle;
  ASSERT_EQ(busy.open("people.dat"), 0);
  ASSERT_EQ(idle.open("other.dat"), 0);
  ASSERT_EQ(idle.put(RM_OP_INSERT, person(200, 'i')), 0);  // the log holds something
  ASSERT_EQ(idle.get(RM_OP_GET_FIRST, 0), 0);              // a read: its snapshot stays open
  auto truncate_other = [] {
    sqlite3 *db = nullptr;
    sqlite3_open("other.dat", &db);
    sqlite3_busy_timeout(db, 50);
    sqlite3_exec(db, "UPDATE rm_file SET record_count = record_count", nullptr, nullptr, nullptr);
    const int rc =
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
  };
  EXPECT_EQ(truncate_other(), SQLITE_BUSY);
  bool truncated = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!truncated && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(busy.get(RM_OP_GET_FIRST, 0), 0);  // people.dat stays busy
    truncated = truncate_other() == SQLITE_OK;
  }
  EXPECT_TRUE(truncated) << "other.dat's idle snapshot was kept";
  busy.close();
  idle.close();
}

}  // namespace
