// The record manager through its request interface: creation, every
// operation's main path and statuses, key orders, concurrency between blocks,
// transactions, alien files, crashes and a full disk.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "recman/status.h"
#include "recman/upkeep.h"
#include "recman_helpers.h"
#include "recman_hostile.h"
#include "test_helpers.h"
#include "tools/rmutil.h"

namespace {

// A TRUNCATE checkpoint of people.dat, after a commit, by a plain SQLite
// connection: SQLITE_OK only when no reader or writer of any process is in the
// log's way.
int truncate_checkpoint() {
  sqlite3 *db = nullptr;
  sqlite3_open("people.dat", &db);
  sqlite3_busy_timeout(db, 100);
  sqlite3_exec(db, "UPDATE rm_file SET record_count = record_count", nullptr, nullptr, nullptr);
  int log = 0, done = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
  sqlite3_close(db);
  return rc;
}

class RecordManager : public InFreshFolder {
 protected:
  RecordManager() : InFreshFolder("recman_") {}
  void SetUp() override {
    rm_install();
    InFreshFolder::SetUp();
  }

  // A file of 40-byte records: key 0 a 10-byte zstring (case-insensitive),
  // key 1 a 2-byte integer at 11 with duplicates, modifiable.
  void make_people() {
    ASSERT_EQ(create_file("people.dat",
                          make_layout_block(
                              40, {{{1, 10, SEG_NOCASE, TYPE_ZSTRING}},
                                   {{11, 2, SEG_DUPLICATES | SEG_MODIFIABLE, TYPE_INTEGER}}})),
              0);
  }
  static std::string person(const std::string &name, int16_t number, const std::string &note = "") {
    std::string r(40, '\0');
    r.replace(0, name.size(), name);
    r[10] = static_cast<char>(number & 0xFF);
    r[11] = static_cast<char>((number >> 8) & 0xFF);
    r.replace(12, note.size(), note);
    return r;
  }
  static std::string name_of(const std::string &record) {
    return record.substr(0, record.find('\0'));
  }
  // The record with its last byte changed: an update of it writes (one with
  // the record's own bytes writes nothing).
  static std::string touched(std::string record) {
    record.back() = static_cast<char>(record.back() + 1);
    return record;
  }
};

TEST_F(RecordManager, CreateRefusesBadLayouts) {
  struct {
    const char *what;
    std::vector<uint8_t> layout_block;
    int16_t status;
  } cases[] = {
      {"page size", make_layout_block(40, {{{1, 4, 0}}}, false, 1000), RM_BAD_PAGE_SIZE},
      {"no keys", make_layout_block(40, {}), RM_BAD_KEY_COUNT},
      {"beyond record", make_layout_block(40, {{{38, 4, 0}}}), RM_BAD_KEY_POSITION},
      {"position 0", make_layout_block(40, {{{0, 4, 0}}}), RM_BAD_KEY_POSITION},
      {"record length 0", make_layout_block(0, {{{1, 4, 0}}}), RM_BAD_RECORD_LENGTH},
      {"integer of 3", make_layout_block(40, {{{1, 3, 0, TYPE_INTEGER}}}), RM_BAD_KEY_LENGTH},
      {"binary of 3", make_layout_block(40, {{{1, 3, SEG_BINARY}}}), RM_BAD_KEY_LENGTH},
      {"flags disagree", make_layout_block(40, {{{1, 4, SEG_DUPLICATES}, {5, 4, 0}}}),
       RM_INCONSISTENT_KEY_FLAGS},
      {"type 7", make_layout_block(40, {{{1, 4, 0, 7}}}), RM_UNSUPPORTED_TYPE},
      {"short", std::vector<uint8_t>(10, 0), RM_BUFFER_TOO_SHORT},
  };
  for (auto &c : cases) EXPECT_EQ(create_file("bad.dat", c.layout_block), c.status) << c.what;
  EXPECT_FALSE(std::filesystem::exists("bad.dat"));
  auto layout_block = make_layout_block(40, {{{1, 4, 0}}});
  layout_block.resize(layout_block.size() - 1);
  EXPECT_EQ(create_file("bad.dat", layout_block), RM_BUFFER_TOO_SHORT);
}

TEST_F(RecordManager, CreateRefusesOrReplacesAnExistingFile) {
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  ASSERT_EQ(b.put(RM_OP_INSERT, person("ann", 1)), 0);
  ASSERT_EQ(b.close(), 0);
  EXPECT_EQ(create_file("people.dat", make_layout_block(40, {{{1, 10, 0}}}), -1), RM_FILE_EXISTS);
  ASSERT_EQ(b.open("people.dat"), 0);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), 0);
  b.close();
  make_people();
  ASSERT_EQ(b.open("people.dat"), 0);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), RM_END_OF_FILE);
  b.close();
}

TEST_F(RecordManager, AlienFilesAnswerAStatus) {
  std::ofstream("empty.dat").close();
  {
    std::ofstream random("random.dat", std::ios::binary);
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) random.put(static_cast<char>(rng()));
  }
  {
    sqlite3 *db = nullptr;
    sqlite3_open("foreign.dat", &db);
    sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::filesystem::create_directory("folder.dat");
  struct {
    const char *name;
    int16_t status;
  } cases[] = {{"missing.dat", RM_FILE_NOT_FOUND},   {"empty.dat", RM_NOT_A_RECORD_FILE},
               {"random.dat", RM_NOT_A_RECORD_FILE}, {"foreign.dat", RM_NOT_A_RECORD_FILE},
               {"folder.dat", RM_NOT_A_RECORD_FILE}, {"", RM_FILE_NOT_FOUND}};
  for (const auto &c : cases) {
    rm_block b;
    EXPECT_EQ(b.open(c.name), c.status) << c.name;
    EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), RM_NOT_OPEN) << c.name;
  }
  EXPECT_EQ(std::filesystem::file_size("empty.dat"), 0u);
  EXPECT_FALSE(std::filesystem::exists("missing.dat"));
  EXPECT_FALSE(std::filesystem::exists("empty.dat-wal"));

  // A truncated copy opens or not, but never crashes and never passes a check.
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(b.put(RM_OP_INSERT, person("p" + std::to_string(i), 1)), 0);
  b.close();
  std::filesystem::copy_file("people.dat", "cut.dat");
  std::filesystem::resize_file("cut.dat", std::filesystem::file_size("cut.dat") / 2);
  rm_block cut;
  if (cut.open("cut.dat") == 0) {
    int16_t status = cut.get(RM_OP_GET_FIRST, 0);
    for (int i = 0; i < 400 && status == 0; ++i) status = cut.get(RM_OP_GET_NEXT, 0);
    EXPECT_NE(status, 0);
    cut.close();
  }
  std::vector<std::string> problems;
  const int status = rm_check_file("cut.dat", &problems);
  EXPECT_TRUE(status != 0 || !problems.empty());

  // A header of an SQLite format this library would open but could not write
  // (a later write or read version), or no SQLite header at all: a damaged
  // record file, whose pages still show the record manager's tables.
  const struct {
    std::streamoff offset;
    char value;
  } headers[] = {{18, 3}, {19, 3}, {18, 0}, {0, 'X'}};
  for (const auto &h : headers) {
    SCOPED_TRACE(h.offset);
    std::filesystem::copy_file("people.dat", "header.dat",
                               std::filesystem::copy_options::overwrite_existing);
    std::fstream(std::string("header.dat"), std::ios::in | std::ios::out | std::ios::binary)
        .seekp(h.offset)
        .put(h.value);
    EXPECT_EQ(b.open("header.dat"), RM_IO_ERROR);
    EXPECT_NE(std::string(rm_last_detail()).find("is a damaged record file"), std::string::npos);
    EXPECT_TRUE(rm_check_file("header.dat", &problems) != 0 || !problems.empty());
  }
}

// A stored record count that says the file is empty while it holds records is
// damage: a delete answers 2 and leaves the count as it was.
TEST_F(RecordManager, DeleteBelowAStoredCountOfNothing) {
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  ASSERT_EQ(b.put(RM_OP_INSERT, person("ann", 1)), 0);
  b.close();
  ASSERT_TRUE(hostile::apply("people.dat", {"", "UPDATE rm_file SET record_count = 0", 0, 0}));
  ASSERT_EQ(b.open("people.dat"), 0);
  ASSERT_EQ(b.get(RM_OP_GET_FIRST, 0), 0);
  EXPECT_EQ(b.plain(RM_OP_DELETE), RM_IO_ERROR);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), 0);
  b.close();
}

// A replacing create leaves the old file whole until the new one stands in its
// place: what the old file's log held is in the old file (seen here through a
// second name kept before the replace), and the new file takes the old one's
// owner and mode. Names that a record file cannot have are refused.
TEST_F(RecordManager, CreateGuardsWhatItReplaces) {
  make_people();
  const pid_t writer = fork();
  if (writer == 0) {
    rm_block w;  // commits, then dies without closing: the record is in the log alone
    _exit(w.open("people.dat") == 0 && w.put(RM_OP_INSERT, person("logged", 1)) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_EQ(status, 0);
  ASSERT_GT(std::filesystem::file_size("people.dat-wal"), 0u);
  // A file with a second name is refused: the other name would keep the old one.
  std::filesystem::create_hard_link("people.dat", "old.dat");
  EXPECT_EQ(create_file("people.dat", make_layout_block(40, {{{1, 10, 0}}})), RM_CANNOT_CREATE);
  EXPECT_NE(std::string(rm_last_detail()).find("has 2 names (hard links)"), std::string::npos);
  std::filesystem::remove("old.dat");
  // The old file, kept open here, is whole when the new one takes its place:
  // what its log held is in it.
  const int old_fd = open("people.dat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown("people.dat", 65534, 65534), 0);
  }
  std::filesystem::permissions(
      "people.dat", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  make_people();
  {
    std::ofstream copy("old.dat", std::ios::binary);
    char bytes[4096];
    for (off_t at = 0;; at += sizeof bytes) {
      const ssize_t n = pread(old_fd, bytes, sizeof bytes, at);
      if (n <= 0) break;
      copy.write(bytes, n);
    }
  }
  close(old_fd);
  rm_block b;
  ASSERT_EQ(b.open("old.dat"), 0);
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "logged"), 0);
  b.close();

  make_people();
  struct stat before {};
  ASSERT_EQ(stat("people.dat", &before), 0);
  if (root) {
    ASSERT_EQ(chown("people.dat", 65534, 65534), 0);
  }
  chmod("people.dat", 0640);
  make_people();
  struct stat after {};
  ASSERT_EQ(stat("people.dat", &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(after.st_uid, 65534u);
  }

  // Through a symbolic link, the file it names is replaced and the link stays.
  std::filesystem::create_symlink("people.dat", "link.dat");
  ASSERT_EQ(create_file("link.dat", make_layout_block(40, {{{1, 10, 0}}})), 0);
  EXPECT_TRUE(std::filesystem::is_symlink("link.dat"));
  ASSERT_EQ(stat("people.dat", &before), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  std::filesystem::remove("link.dat");
  std::filesystem::create_symlink("nowhere.dat", "dangling.dat");  // media not mounted, say
  EXPECT_EQ(create_file("dangling.dat", make_layout_block(40, {{{1, 10, 0}}})), RM_CANNOT_CREATE);
  EXPECT_TRUE(std::filesystem::is_symlink("dangling.dat"));
  std::filesystem::remove("dangling.dat");

  // A companion of an existing file is never taken for a record file.
  for (const char *companion : {"people.dat-wal", "people.dat-shm", "people.dat-journal"}) {
    EXPECT_EQ(create_file(companion, make_layout_block(40, {{{1, 10, 0}}})), RM_CANNOT_CREATE)
        << companion;
    EXPECT_FALSE(std::filesystem::exists(companion)) << companion;
  }
  // Nor is a file made beside a record file that has one of its companion
  // names: that file would be removed, or taken for the new file's journal.
  ASSERT_EQ(create_file("a.dat-journal", make_layout_block(40, {{{1, 10, 0}}})), 0);
  EXPECT_EQ(create_file("a.dat", make_layout_block(40, {{{1, 10, 0}}})), RM_CANNOT_CREATE);
  EXPECT_TRUE(std::filesystem::exists("a.dat-journal"));
  EXPECT_FALSE(std::filesystem::exists("a.dat"));
  // A path longer than SQLite can open, though every name in it is short.
  std::filesystem::path deep = folder;
  while (deep.string().size() < 520) deep /= std::string(60, 'd');
  std::filesystem::create_directories(deep);
  std::filesystem::current_path(deep);
  EXPECT_EQ(create_file("x.dat", make_layout_block(40, {{{1, 10, 0}}})), RM_CANNOT_CREATE);
  EXPECT_TRUE(std::filesystem::is_empty("."));
}

// SQLite keeps a file's log beside the name it was opened by, so a file is
// open by one name at a time, here and in every other process: a second name
// (a hard link) answers 85 while the first is open. A symbolic link is the
// name it leads to.
TEST_F(RecordManager, OneFileOneNameAtATime) {
  make_people();
  std::filesystem::create_hard_link("people.dat", "other.dat");
  std::filesystem::create_directory("sub");
  std::filesystem::create_symlink("../people.dat", "sub/link.dat");
  rm_block b, link;
  ASSERT_EQ(b.open("people.dat"), 0);
  ASSERT_EQ(b.put(RM_OP_INSERT, person("ann", 1)), 0);
  rm_block other;
  EXPECT_EQ(other.open("other.dat"), RM_FILE_IN_USE);
  EXPECT_EQ(other.open("other.dat", -2), RM_FILE_IN_USE);
  {
    rm_peer peer("other.dat");
    EXPECT_EQ(peer.request(RM_OP_GET_FIRST), RM_FILE_IN_USE);
  }
  ASSERT_EQ(link.open("sub/link.dat", -2), 0);
  EXPECT_EQ(link.get(RM_OP_GET_EQUAL, 0, "ann"), 0);
  {
    rm_peer peer("sub/link.dat");
    EXPECT_EQ(peer.request(RM_OP_INSERT, person("bob", 2)), 0);
  }
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "bob"), 0);
  EXPECT_EQ(link.get(RM_OP_GET_EQUAL, 0, "bob"), 0);
  link.close();
  {
    rm_peer peer("people.dat");  // the same name as ours: no conflict
    EXPECT_EQ(peer.request(RM_OP_GET_EQUAL, "bob"), 0);
  }
  b.close();
  ASSERT_EQ(other.open("other.dat"), 0);  // closed everywhere: the other name opens
  EXPECT_EQ(other.get(RM_OP_GET_EQUAL, 0, "bob"), 0);
  {
    rm_peer peer("people.dat");
    EXPECT_EQ(peer.request(RM_OP_GET_FIRST), RM_FILE_IN_USE);
  }
  other.close();

  // Another file renamed over an open one: the name's log and index are the
  // open file's, so the new file is not opened while that one is, and the
  // old file's log is emptied when it closes, never applied to the new one.
  std::filesystem::remove("other.dat");
  ASSERT_EQ(create_file("other.dat", make_layout_block(40, {{{1, 10, 0}}})), 0);
  ASSERT_EQ(other.open("other.dat"), 0);
  ASSERT_EQ(other.put(RM_OP_INSERT, person("new", 1)), 0);
  other.close();
  ASSERT_EQ(b.open("people.dat"), 0);
  ASSERT_EQ(b.get(RM_OP_GET_FIRST, 0), 0);
  ASSERT_EQ(b.put(RM_OP_UPDATE, touched(b.record())), 0);
  std::filesystem::rename("other.dat", "people.dat");
  {
    rm_peer peer("people.dat");
    EXPECT_EQ(peer.request(RM_OP_GET_FIRST), RM_FILE_IN_USE);
  }
  b.close();
  ASSERT_EQ(b.open("people.dat"), 0);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), 0);
  EXPECT_EQ(name_of(b.record()), "new");
  b.close();
  std::vector<std::string> problems;
  EXPECT_EQ(rm_check_file("people.dat", &problems), 0);
  EXPECT_TRUE(problems.empty());

  // The same, the open file held by another process: the refused opens here
  // leave nothing open.
  ASSERT_EQ(create_file("other.dat", make_layout_block(40, {{{1, 10, 0}}})), 0);
  auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  {
    rm_peer peer("people.dat");
    ASSERT_EQ(peer.request(RM_OP_INSERT, person("held", 1)), 0);
    std::filesystem::rename("other.dat", "people.dat");
    const auto before = descriptors();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(b.open("people.dat"), RM_FILE_IN_USE);
    EXPECT_EQ(descriptors(), before);
  }
  ASSERT_EQ(b.open("people.dat"), 0);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), RM_END_OF_FILE);
  b.close();
}

// One folder seen through two mount points is one folder: its file has one
// log, by either name.
TEST_F(RecordManager, OneFolderThroughTwoMountPoints) {
  make_people();
  std::filesystem::create_directory("view");
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(".", "view", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);  // no mount namespace for this user
    rm_block direct, mounted;
    if (direct.open("people.dat") != 0 || direct.put(RM_OP_INSERT, person("ann", 1)) != 0) _exit(1);
    if (mounted.open("view/people.dat") != 0) _exit(2);
    if (mounted.get(RM_OP_GET_EQUAL, 0, "ann") != 0 ||
        mounted.put(RM_OP_INSERT, person("bob", 2)) != 0)
      _exit(3);
    if (direct.get(RM_OP_GET_EQUAL, 0, "bob") != 0) _exit(4);
    rm_peer peer("view/people.dat");
    _exit(peer.request(RM_OP_GET_EQUAL, "bob") == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child made by fork does not use its parent's connections: its copies of
// the parent's blocks are not open, a block it opens has a connection of its
// own, and what it commits stays when the parent closes the file first. A
// child forked inside a transaction cannot open the file while it lives.
TEST_F(RecordManager, ForkedChildUsesItsOwnConnection) {
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(b.put(RM_OP_INSERT, person("p" + std::to_string(i), 1)), 0);
  ASSERT_EQ(b.get(RM_OP_GET_FIRST, 0), 0);
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the upkeep thread waits
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);  // a hang ends the child, and the test fails
    char c = 0;
    if (read(go[0], &c, 1) != 1) _exit(2);
    int result = b.get(RM_OP_GET_NEXT, 0) == RM_NOT_OPEN ? 0 : 3;
    rm_block own;
    int changed = 0;
    if (own.open("people.dat") != 0) _exit(4);
    for (int16_t st = own.get(RM_OP_GET_FIRST, 0); st == 0; st = own.get(RM_OP_GET_NEXT, 0)) {
      std::string r = own.record();
      r[20] = 'X';
      if (own.put(RM_OP_UPDATE, r) != 0) _exit(5);
      ++changed;
    }
    // Enough commits for the child's own upkeep thread to checkpoint, which
    // the parent's thread, waiting when the fork came, must not stand in the
    // way of.
    for (int i = 0; i < 3000; ++i) {
      if (own.get(RM_OP_GET_FIRST, 0) != 0) _exit(7);
      std::string r = own.record();
      r[21] = static_cast<char>(i);
      if (own.put(RM_OP_UPDATE, r) != 0) _exit(8);
    }
    c = static_cast<char>(changed == 50 ? result : 6);
    if (write(done[1], &c, 1) != 1) _exit(2);
    pause();  // killed, its block still open
    _exit(0);
  }
  b.close();  // the parent's last block: its close finds the child's locks
  ASSERT_EQ(write(go[1], "x", 1), 1);
  char result = -1;
  ASSERT_EQ(read(done[0], &result, 1), 1);
  EXPECT_EQ(result, 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(b.open("people.dat"), 0);
  int changed = 0;
  for (int16_t st = b.get(RM_OP_GET_FIRST, 0); st == 0; st = b.get(RM_OP_GET_NEXT, 0))
    changed += b.record()[20] == 'X';
  EXPECT_EQ(changed, 50);

  ASSERT_EQ(b.plain(19), 0);  // Begin Transaction
  ASSERT_EQ(b.put(RM_OP_INSERT, person("late", 1)), 0);
  const pid_t second = fork();
  if (second == 0) {
    rm_block own;
    exit(own.open("people.dat") == RM_FILE_IN_USE ? 0 : 1);  // exit runs the destructors
  }
  int status = -1;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(b.plain(20), 0);  // End Transaction
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "late"), 0);

  // A child that makes no request keeps nothing of the file open: closed by
  // the parent, it can be replaced while the child lives. (The child lets go
  // as fork returns in it; the parent waits for that moment.)
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  const pid_t idle = fork();
  if (idle == 0) {
    if (write(started[1], "x", 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(started[0], &c, 1), 1);
  b.close();
  EXPECT_EQ(create_file("people.dat", make_layout_block(40, {{{1, 10, 0}}})), 0);
  kill(idle, SIGKILL);
  waitpid(idle, nullptr, 0);
  ASSERT_EQ(b.open("people.dat"), 0);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), RM_END_OF_FILE);
  b.close();
  std::vector<std::string> problems;
  EXPECT_EQ(rm_check_file("people.dat", &problems), 0);
  EXPECT_TRUE(problems.empty());
}

TEST_F(RecordManager, RequestsOnABlockThatIsNotOpen) {
  rm_block b;
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), RM_NOT_OPEN);
  EXPECT_EQ(b.close(), RM_NOT_OPEN);
  make_people();
  ASSERT_EQ(b.open("people.dat"), 0);
  EXPECT_EQ(b.plain(99), RM_INVALID_OPERATION);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST + 100, 0), RM_INVALID_OPERATION);  // lock bias
  EXPECT_EQ(b.close(), 0);
  EXPECT_EQ(b.close(), RM_NOT_OPEN);
}

std::string le16(int v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

TEST_F(RecordManager, KeyOrdersByType) {
  struct {
    const char *what;
    key_segment segment;
    std::vector<std::string> values;  // field bytes at offset 0, in insertion order
    std::vector<int> order;           // expected walk, as indexes into values
  } cases[] = {
      {"string",
       {1, 3, 0},
       {"bcd", "abc", "ABC",
        "b\xff"
        "a"},
       {2, 1, 0, 3}},
      {"string nocase", {1, 3, SEG_NOCASE}, {"bcd", "abd", "ABC"}, {2, 1, 0}},
      {"zstring",
       {1, 4, 0, TYPE_ZSTRING},
       {std::string("ab\0z", 4), "abc", std::string("a\0zz", 4)},
       {2, 0, 1}},
      {"zstring desc",
       {1, 4, SEG_DESCENDING, TYPE_ZSTRING},
       {std::string("ab\0z", 4), "abc", std::string("a\0zz", 4)},
       {1, 0, 2}},
      {"integer",
       {1, 2, 0, TYPE_INTEGER},
       {le16(5), le16(-1), le16(256), le16(-32768)},
       {3, 1, 0, 2}},
      {"unsigned", {1, 2, 0, TYPE_UNSIGNED}, {le16(5), le16(-1), le16(256)}, {0, 2, 1}},
      {"binary flag", {1, 2, SEG_BINARY}, {le16(5), le16(-1), le16(256)}, {0, 2, 1}},
      {"integer desc",
       {1, 4, SEG_DESCENDING, TYPE_INTEGER},
       {std::string("\x01\0\0\0", 4), std::string("\xff\xff\xff\xff", 4),
        std::string("\x02\0\0\0", 4)},
       {2, 0, 1}},
  };
  int file = 0;
  for (const auto &c : cases) {
    const std::string name = "order" + std::to_string(file++) + ".dat";
    ASSERT_EQ(create_file(name, make_layout_block(8, {{c.segment}})), 0) << c.what;
    rm_block b;
    ASSERT_EQ(b.open(name), 0);
    for (size_t i = 0; i < c.values.size(); ++i) {
      std::string r(8, '\0');
      r.replace(0, c.values[i].size(), c.values[i]);
      r[7] = static_cast<char>('0' + i);
      ASSERT_EQ(b.put(RM_OP_INSERT, r), 0) << c.what << " " << i;
    }
    std::vector<int> walked;
    for (int16_t s = b.get(RM_OP_GET_FIRST, 0); s == 0; s = b.get(RM_OP_GET_NEXT, 0))
      walked.push_back(b.data[7] - '0');
    EXPECT_EQ(walked, c.order) << c.what;
    std::vector<int> back;
    for (int16_t s = b.get(RM_OP_GET_LAST, 0); s == 0; s = b.get(RM_OP_GET_PREVIOUS, 0))
      back.push_back(b.data[7] - '0');
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, c.order) << c.what;
    b.close();
  }
}

TEST_F(RecordManager, SegmentedKeyAndDuplicatesInInsertionOrder) {
  ASSERT_EQ(
      create_file("seg.dat", make_layout_block(
                                 12, {{{5, 2, SEG_DUPLICATES | SEG_MODIFIABLE},
                                       {1, 2, SEG_DUPLICATES | SEG_MODIFIABLE | SEG_DESCENDING}}})),
      0);
  rm_block b;
  ASSERT_EQ(b.open("seg.dat"), 0);
  // (field at 5, field at 1, tag)
  const char *rows[] = {"aa..bb..1...", "zz..bb..2...", "aa..bb..3...", "aa..aa..4...",
                        "mm..bb..5..."};
  for (const char *r : rows) ASSERT_EQ(b.put(RM_OP_INSERT, r), 0);
  std::string tags;
  for (int16_t s = b.get(RM_OP_GET_FIRST, 0); s == 0; s = b.get(RM_OP_GET_NEXT, 0))
    tags += static_cast<char>(b.data[8]);
  EXPECT_EQ(tags, "42513");  // aa before bb; within bb: zz, mm, aa (descending); 1 before 3
  // A modified duplicate goes to the end of its new group.
  ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, "bbzz"), 0);
  EXPECT_EQ(b.data[8], '2');
  std::string moved = b.record();
  moved.replace(0, 2, "aa");
  ASSERT_EQ(b.put(RM_OP_UPDATE, moved), 0);
  tags.clear();
  for (int16_t s = b.get(RM_OP_GET_FIRST, 0); s == 0; s = b.get(RM_OP_GET_NEXT, 0))
    tags += static_cast<char>(b.data[8]);
  EXPECT_EQ(tags, "45132");
  b.close();
}

TEST_F(RecordManager, KeyedGetsAndTheirStatuses) {
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  for (auto [name, n] : {std::pair{"carl", 3}, {"ann", 1}, {"Bea", 2}, {"dora", 2}})
    ASSERT_EQ(b.put(RM_OP_INSERT, person(name, static_cast<int16_t>(n))), 0);
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "BEA"), 0);
  EXPECT_EQ(name_of(b.record()), "Bea");
  EXPECT_EQ(std::string(b.key, 3), "Bea");
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "bob"), RM_KEY_NOT_FOUND);
  EXPECT_EQ(b.get(RM_OP_GET_GREATER, 0, "bob"), 0);
  EXPECT_EQ(name_of(b.record()), "carl");
  EXPECT_EQ(b.get(RM_OP_GET_GREATER_EQUAL, 0, "carl"), 0);
  EXPECT_EQ(name_of(b.record()), "carl");
  EXPECT_EQ(b.get(RM_OP_GET_LESS, 0, "carl"), 0);
  EXPECT_EQ(name_of(b.record()), "Bea");
  EXPECT_EQ(b.get(RM_OP_GET_LESS_EQUAL, 0, "b"), 0);
  EXPECT_EQ(name_of(b.record()), "ann");
  EXPECT_EQ(b.get(RM_OP_GET_GREATER, 0, "zz"), RM_END_OF_FILE);
  EXPECT_EQ(b.get(RM_OP_GET_LESS, 0, "a"), RM_END_OF_FILE);
  EXPECT_EQ(b.get(RM_OP_GET_LAST, 0), 0);
  EXPECT_EQ(b.get(RM_OP_GET_NEXT, 0), RM_END_OF_FILE);
  EXPECT_EQ(b.get(RM_OP_GET_NEXT, 1), RM_DIFFERENT_KEY_NUMBER);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, 2), RM_INVALID_KEY_NUMBER);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, -1), RM_INVALID_KEY_NUMBER);
  // Duplicates of key 1 come in insertion order.
  std::string names;
  for (int16_t s = b.get(RM_OP_GET_FIRST, 1); s == 0; s = b.get(RM_OP_GET_NEXT, 1))
    names += name_of(b.record()) + " ";
  EXPECT_EQ(names, "ann Bea dora carl ");
  // Key-only gets position without touching the data buffer.
  std::fill(b.data.begin(), b.data.end(), 0x55);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST + 50, 0), 0);
  EXPECT_EQ(b.data[0], 0x55);
  EXPECT_EQ(std::string(b.key, 3), "ann");
  EXPECT_EQ(b.get(RM_OP_GET_NEXT + 50, 0), 0);
  EXPECT_EQ(std::string(b.key, 3), "Bea");
  // A short buffer gets what fits and 22; the record still becomes current.
  EXPECT_EQ(b.get(RM_OP_GET_NEXT, 0, "", 5), RM_BUFFER_TOO_SHORT);
  EXPECT_EQ(b.length, 5);
  EXPECT_EQ(b.get(RM_OP_GET_NEXT, 0), 0);
  EXPECT_EQ(name_of(b.record()), "dora");
  b.close();
}

TEST_F(RecordManager, PositionsDirectReadsAndSteps) {
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  EXPECT_EQ(b.position(), 0u);  // no current record: 8, nothing written
  std::vector<uint32_t> positions;
  for (const char *name : {"dan", "al", "cy", "bo"}) {
    ASSERT_EQ(b.put(RM_OP_INSERT, person(name, 1)), 0);
    positions.push_back(b.position());
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  // Get Direct on "cy", then Get Next goes on in key 0 order: "dan".
  std::memcpy(b.data.data(), &positions[2], 4);
  b.length = 4096;
  ASSERT_EQ(rm_call(RM_OP_GET_DIRECT, b.pos, b.data.data(), &b.length, b.key, 0), 0);
  EXPECT_EQ(name_of(b.record()), "cy");
  EXPECT_EQ(b.get(RM_OP_GET_NEXT, 0), 0);
  EXPECT_EQ(name_of(b.record()), "dan");
  uint32_t nowhere = 9999;
  std::memcpy(b.data.data(), &nowhere, 4);
  b.length = 4096;
  EXPECT_EQ(rm_call(RM_OP_GET_DIRECT, b.pos, b.data.data(), &b.length, b.key, 0),
            RM_NO_RECORD_AT_POSITION);
  b.length = 3;
  EXPECT_EQ(rm_call(RM_OP_GET_POSITION, b.pos, b.data.data(), &b.length, nullptr, 0),
            RM_BUFFER_TOO_SHORT);
  // Steps walk in position order.
  std::string names;
  for (int16_t s = b.get(RM_OP_STEP_FIRST, 0); s == 0; s = b.get(RM_OP_STEP_NEXT, 0))
    names += name_of(b.record());
  EXPECT_EQ(names, "danalcybo");
  EXPECT_EQ(b.get(RM_OP_STEP_LAST, 0), 0);
  EXPECT_EQ(b.get(RM_OP_STEP_PREVIOUS, 0), 0);
  EXPECT_EQ(name_of(b.record()), "cy");
  EXPECT_EQ(b.get(RM_OP_GET_NEXT, 0), RM_INVALID_POSITIONING);  // a step leaves no key position
  b.close();
}

TEST_F(RecordManager, UpdatesAndDeletes) {
  ASSERT_EQ(
      create_file("fixed.dat", make_layout_block(
                                   40, {{{1, 10, 0, TYPE_ZSTRING}},
                                        {{11, 2, SEG_DUPLICATES | SEG_MODIFIABLE, TYPE_INTEGER}}})),
      0);
  rm_block b;
  ASSERT_EQ(b.open("fixed.dat"), 0);
  EXPECT_EQ(b.put(RM_OP_UPDATE, person("x", 1)), RM_INVALID_POSITIONING);
  for (const char *name : {"a", "b", "c"}) ASSERT_EQ(b.put(RM_OP_INSERT, person(name, 5)), 0);
  EXPECT_EQ(b.put(RM_OP_INSERT, person("b", 6)), RM_DUPLICATE_KEY);
  EXPECT_EQ(b.put(RM_OP_INSERT, person("q", 6).substr(0, 39)), RM_BUFFER_TOO_SHORT);
  ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, "b"), 0);
  EXPECT_EQ(b.put(RM_OP_UPDATE, person("bb", 5)), RM_KEY_NOT_MODIFIABLE);
  ASSERT_EQ(b.put(RM_OP_UPDATE, person("b", -7, "note")), 0);  // modifiable key 1 changes
  ASSERT_EQ(b.get(RM_OP_GET_FIRST, 1), 0);
  EXPECT_EQ(name_of(b.record()), "b");
  EXPECT_EQ(b.record().substr(12, 4), "note");
  // Delete, and Get Next goes on from where the record stood.
  ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, "b"), 0);
  ASSERT_EQ(b.plain(RM_OP_DELETE), 0);
  EXPECT_EQ(b.plain(RM_OP_DELETE), RM_INVALID_POSITIONING);
  EXPECT_EQ(b.get(RM_OP_GET_NEXT, 0), 0);
  EXPECT_EQ(name_of(b.record()), "c");
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "b"), RM_KEY_NOT_FOUND);
  b.close();
  EXPECT_TRUE(file_is_sound("fixed.dat"));
}

TEST_F(RecordManager, ChangeThroughAnotherBlockIsAConflict) {
  make_people();
  rm_block a, b;
  ASSERT_EQ(a.open("people.dat"), 0);
  ASSERT_EQ(b.open("people.dat"), 0);
  ASSERT_EQ(a.put(RM_OP_INSERT, person("ann", 1)), 0);
  ASSERT_EQ(a.get(RM_OP_GET_FIRST, 0), 0);
  ASSERT_EQ(b.get(RM_OP_GET_FIRST, 0), 0);
  ASSERT_EQ(a.put(RM_OP_UPDATE, person("ann", 2)), 0);
  EXPECT_EQ(b.put(RM_OP_UPDATE, person("ann", 3)), RM_CONFLICT);
  EXPECT_EQ(b.plain(RM_OP_DELETE), RM_CONFLICT);
  ASSERT_EQ(b.get(RM_OP_GET_FIRST, 0), 0);  // read again: now it goes through
  EXPECT_EQ(b.put(RM_OP_UPDATE, person("ann", 3)), 0);
  ASSERT_EQ(a.plain(RM_OP_DELETE), RM_CONFLICT);
  a.close();
  b.close();
}

TEST_F(RecordManager, VariableLengthRecords) {
  ASSERT_EQ(create_file("var.dat", make_layout_block(20, {{{1, 4, 0}}}, true)), 0);
  rm_block b;
  ASSERT_EQ(b.open("var.dat"), 0);
  EXPECT_EQ(b.put(RM_OP_INSERT, std::string(19, 'a')), RM_BUFFER_TOO_SHORT);
  ASSERT_EQ(b.put(RM_OP_INSERT, "long" + std::string(496, 'x')), 0);
  ASSERT_EQ(b.put(RM_OP_INSERT, "shrt" + std::string(16, 'y')), 0);
  ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, "long"), 0);
  EXPECT_EQ(b.length, 500);
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "long", 338), RM_BUFFER_TOO_SHORT);
  EXPECT_EQ(b.length, 338);
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "shrt"), 0);
  EXPECT_EQ(b.length, 20);
  b.close();
}

TEST_F(RecordManager, StatReportsTheLayoutAndCounts) {
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  for (auto [name, n] : {std::pair{"a", 1}, {"b", 1}, {"c", 2}})
    ASSERT_EQ(b.put(RM_OP_INSERT, person(name, static_cast<int16_t>(n))), 0);
  std::memset(b.key, 'k', 64);
  b.length = 47;
  EXPECT_EQ(rm_call(RM_OP_STAT, b.pos, b.data.data(), &b.length, b.key, 0), RM_BUFFER_TOO_SHORT);
  b.length = 665;
  ASSERT_EQ(rm_call(RM_OP_STAT, b.pos, b.data.data(), &b.length, b.key, 0), 0);
  EXPECT_EQ(b.length, 48);
  EXPECT_EQ(b.key[0], 0);
  EXPECT_EQ(b.key[1], 'k');
  const uint8_t *d = b.data.data();
  EXPECT_EQ(d[0] | d[1] << 8, 40);
  EXPECT_EQ(d[2] | d[3] << 8, 1024);
  EXPECT_EQ(d[4], 2);
  EXPECT_EQ(d[6], 3);
  EXPECT_EQ(d[16 + 2], 10);  // key 0 segment length
  EXPECT_EQ(d[16 + 6], 3);   // distinct values of key 0
  EXPECT_EQ(d[32 + 4] & SEG_DUPLICATES, 1);
  EXPECT_EQ(d[32 + 6], 2);  // distinct values of key 1
  EXPECT_EQ(d[32 + 10], TYPE_INTEGER);
  b.close();
}

TEST_F(RecordManager, TransactionsCommitOrRollBack) {
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  EXPECT_EQ(b.plain(20), RM_TRANSACTION_ERROR);
  EXPECT_EQ(b.plain(21), RM_TRANSACTION_ERROR);
  ASSERT_EQ(b.plain(19), 0);
  EXPECT_EQ(b.plain(19), RM_TRANSACTION_ACTIVE);
  ASSERT_EQ(b.put(RM_OP_INSERT, person("gone", 1)), 0);
  ASSERT_EQ(b.plain(21), 0);
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "gone"), RM_KEY_NOT_FOUND);
  ASSERT_EQ(b.plain(19), 0);
  ASSERT_EQ(b.put(RM_OP_INSERT, person("kept", 1)), 0);
  ASSERT_EQ(b.plain(20), 0);
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "kept"), 0);
  b.close();
}

TEST_F(RecordManager, OpenModes) {
  make_people();
  rm_block a, b, r;
  ASSERT_EQ(a.open("people.dat", -4), 0);
  EXPECT_EQ(b.open("people.dat"), RM_FILE_IN_USE);
  a.close();
  ASSERT_EQ(r.open("people.dat", -2), 0);
  EXPECT_EQ(r.put(RM_OP_INSERT, person("x", 1)), RM_ACCESS_DENIED);
  EXPECT_EQ(r.get(RM_OP_GET_FIRST, 0), RM_END_OF_FILE);
  EXPECT_EQ(b.open("people.dat", 7), RM_INVALID_OPERATION);
  r.close();
  // A second process cannot open a file held exclusively.
  ASSERT_EQ(a.open("people.dat", -4), 0);
  const pid_t child = fork();
  if (child == 0) {
    rm_block c;
    _exit(c.open("people.dat"));
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), RM_FILE_IN_USE);
  a.close();
}

// A write waits a few seconds for another process's transaction, then
// answers 85.
TEST_F(RecordManager, WriteBlockedByAnotherProcessAnswers85) {
  make_people();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    rm_block b;
    if (b.open("people.dat") != 0 || b.plain(19) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(2);
    sleep(6);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b.put(RM_OP_INSERT, person("late", 1)), RM_FILE_IN_USE);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 2.5);
  EXPECT_LT(waited, 5.5);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), RM_END_OF_FILE);  // reads go on meanwhile
  b.close();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A child updates one counter record over and over and reports each value
// whose update returned; it is killed at varied moments. Every time, the file
// passes the check and holds at least the last reported value.
TEST_F(RecordManager, KilledWriterLosesNothingThatReturned) {
  make_people();
  {
    rm_block b;
    ASSERT_EQ(b.open("people.dat"), 0);
    ASSERT_EQ(b.put(RM_OP_INSERT, person("counter", 0)), 0);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(b.put(RM_OP_INSERT, person("n" + std::to_string(i), static_cast<int16_t>(i))), 0);
    b.close();
  }
  std::mt19937 rng(42);
  uint32_t previous = 0;  // the counter after the round before
  for (int round = 0; round < 12; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_fds[0]);
      rm_block b;
      if (b.open("people.dat") != 0) _exit(3);
      for (;;) {
        if (b.get(RM_OP_GET_EQUAL, 0, "counter") != 0) _exit(4);
        std::string r = b.record();
        uint32_t value = 0;
        std::memcpy(&value, r.data() + 20, 4);
        ++value;
        std::memcpy(r.data() + 20, &value, 4);
        if (b.put(RM_OP_UPDATE, r) != 0) _exit(5);
        if (write(pipe_fds[1], &value, 4) != 4) _exit(6);
      }
    }
    close(pipe_fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    uint32_t last = previous, value = 0, reports = 0;
    while (read(pipe_fds[0], &value, 4) == 4) last = value, ++reports;
    close(pipe_fds[0]);
    ASSERT_TRUE(file_is_sound("people.dat"));
    rm_block b;
    ASSERT_EQ(b.open("people.dat"), 0);
    ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, "counter"), 0);
    uint32_t stored = 0;
    std::memcpy(&stored, b.data.data() + 20, 4);
    b.close();
    EXPECT_GE(stored, last) << "round " << round;
    EXPECT_LE(stored, last + 1) << "round " << round << ", " << reports << " reports";
    previous = stored;
  }
}

TEST_F(RecordManager, FullDiskAnswersAStatusAndKeepsTheFileSound) {
  make_people();
  const pid_t child = fork();
  if (child == 0) {
    rm_install();
    const rlimit limit{200 * 1024, 200 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    rm_block b;
    if (b.open("people.dat") != 0) _exit(100);
    for (int i = 0; i < 100000; ++i) {
      const int16_t status =
          b.put(RM_OP_INSERT,
                person("r" + std::to_string(i), static_cast<int16_t>(i), std::string(20, 'x')));
      if (status != 0) _exit(status);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // A full disk answers 18; a file size limit shows as a failed write, 2.
  EXPECT_TRUE(WEXITSTATUS(status) == RM_DISK_FULL || WEXITSTATUS(status) == RM_IO_ERROR)
      << WEXITSTATUS(status);
  EXPECT_TRUE(file_is_sound("people.dat"));
}

// Every value of a file is hostile until checked: each edit of the table
// draws its status at open or from the first request that meets it, and
// nothing reads or writes outside a buffer (the sanitizer build runs this).
TEST_F(RecordManager, HostileFilesDrawTheirStatus) {
  int n = 0;
  for (const hostile::edit &e : hostile::edits()) {
    const std::string name = std::string("hostile").append(std::to_string(n++)) + ".dat";
    ASSERT_EQ(hostile::make_file(name), 0) << e.what;
    ASSERT_TRUE(hostile::apply(name, e)) << e.what << ": " << e.sql;
    const hostile::outcome out = hostile::exercise(name);
    EXPECT_EQ(out.open, e.open_status) << e.what;
    if (out.open == 0) {
      EXPECT_EQ(out.first, std::max<int16_t>(e.status, 0)) << e.what;
    }
    std::vector<std::string> problems;
    const int checked = rm_check_file(name.c_str(), &problems);
    const bool healthy = e.open_status == 0 && e.status == 0;
    EXPECT_EQ(checked == 0 && problems.empty(), healthy) << e.what;
  }
}

// rmutil save reads one consistent view, whatever another process commits
// meanwhile: every record once, none twice, in the key's order.
TEST_F(RecordManager, SaveReadsOneView) {
  ASSERT_EQ(
      create_file("moving.dat", make_layout_block(8, {{{1, 4, SEG_MODIFIABLE, TYPE_UNSIGNED}}})),
      0);
  constexpr uint32_t COUNT = 2000;
  {
    rm_block b;
    ASSERT_EQ(b.open("moving.dat"), 0);
    ASSERT_EQ(b.plain(19), 0);
    for (uint32_t i = 0; i < COUNT; ++i) {
      std::string r(8, '\0');
      std::memcpy(r.data(), &i, 4);
      ASSERT_EQ(b.put(RM_OP_INSERT, r), 0);
    }
    ASSERT_EQ(b.plain(20), 0);
    b.close();
  }
  const pid_t child = fork();
  if (child == 0) {
    // Moves records from the front of the key's order to its end, for ever.
    rm_block b;
    if (b.open("moving.dat") != 0) _exit(1);
    for (uint32_t top = COUNT;; ++top) {
      if (b.get(RM_OP_GET_FIRST, 0) != 0) _exit(2);
      std::string r = b.record();
      std::memcpy(r.data(), &top, 4);
      if (b.put(RM_OP_UPDATE, r) != 0) _exit(3);
    }
  }
  for (int round = 0; round < 5; ++round) {
    char *argv[] = {const_cast<char *>("rmutil"),
                    const_cast<char *>("save"),
                    const_cast<char *>("moving.dat"),
                    const_cast<char *>("moving.seq"),
                    const_cast<char *>("--key"),
                    const_cast<char *>("0"),
                    nullptr};
    ASSERT_EQ(rmutil_main(6, argv), 0);
    std::ifstream in("moving.seq", std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> seen;
    for (size_t at = 0; at + 13 <= saved.size() && saved.compare(at, 2, "8,") == 0; at += 12) {
      uint32_t v = 0;
      std::memcpy(&v, saved.data() + at + 2, 4);
      seen.push_back(v);
    }
    EXPECT_EQ(seen.size(), COUNT) << "round " << round;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(saved.back(), '\x1a');
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped with " << WEXITSTATUS(status);
}

// After Abort Transaction no block holds what the abort undid: a later change
// by another block stays, and the block that aborted must read again.
TEST_F(RecordManager, AbortLeavesNoStaleRecordInABlock) {
  make_people();
  rm_block a, b;
  ASSERT_EQ(a.open("people.dat"), 0);
  ASSERT_EQ(b.open("people.dat"), 0);
  ASSERT_EQ(a.put(RM_OP_INSERT, person("ann", 1)), 0);
  ASSERT_EQ(a.get(RM_OP_GET_EQUAL, 0, "ann"), 0);
  ASSERT_EQ(a.plain(19), 0);
  ASSERT_EQ(a.put(RM_OP_UPDATE, person("ann", 2)), 0);
  ASSERT_EQ(a.plain(21), 0);
  ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, "ann"), 0);
  ASSERT_EQ(b.put(RM_OP_UPDATE, person("ann", 3)), 0);
  EXPECT_EQ(a.put(RM_OP_UPDATE, person("ann", 4)), RM_CONFLICT);
  EXPECT_EQ(a.plain(RM_OP_DELETE), RM_CONFLICT);
  ASSERT_EQ(a.get(RM_OP_GET_EQUAL, 0, "ann"), 0);
  EXPECT_EQ(a.record(), person("ann", 3));
  EXPECT_EQ(a.put(RM_OP_UPDATE, person("ann", 5)), 0);
  // A record only read inside the aborted transaction must be read again too.
  ASSERT_EQ(b.plain(19), 0);
  ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, "ann"), 0);
  ASSERT_EQ(b.plain(21), 0);
  EXPECT_EQ(b.put(RM_OP_UPDATE, person("ann", 6)), RM_CONFLICT);
  a.close();
  b.close();
  EXPECT_TRUE(file_is_sound("people.dat"));
}

// A request refused with a status leaves nothing of itself, inside a
// transaction or not.
TEST_F(RecordManager, RefusedRequestLeavesNothing) {
  // Key 0 duplicates and modifiable, changed first; key 1 unique, modifiable.
  ASSERT_EQ(create_file("two.dat", make_layout_block(8, {{{1, 2, SEG_DUPLICATES | SEG_MODIFIABLE}},
                                                         {{3, 2, SEG_MODIFIABLE}}})),
            0);
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "on its own");
    rm_block b;
    ASSERT_EQ(b.open("two.dat"), 0);
    if (in_transaction) {
      ASSERT_EQ(b.plain(19), 0);
    }
    const std::string t = in_transaction ? "t" : "o";  // key values of this round
    ASSERT_EQ(b.put(RM_OP_INSERT, t + "a" + t + "1...."), 0);
    ASSERT_EQ(b.put(RM_OP_INSERT, t + "b" + t + "2...."), 0);
    // A new key 0 value, and key 1 taken.
    EXPECT_EQ(b.put(RM_OP_INSERT, t + "c" + t + "1...."), RM_DUPLICATE_KEY);
    // Key 0 moves, then key 1 collides.
    ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 1, t + "2"), 0);
    EXPECT_EQ(b.put(RM_OP_UPDATE, t + "d" + t + "1...."), RM_DUPLICATE_KEY);
    EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, t + "d"), RM_KEY_NOT_FOUND);
    EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, t + "c"), RM_KEY_NOT_FOUND);
    ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, t + "b"), 0);
    EXPECT_EQ(b.record(), t + "b" + t + "2....");
    if (in_transaction) {
      ASSERT_EQ(b.plain(20), 0);
    }
    b.close();
    EXPECT_TRUE(file_is_sound("two.dat"));
  }
}

// Create leaves a file that is open anywhere as it is.
TEST_F(RecordManager, CreateOfAnOpenFileAnswers85) {
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  ASSERT_EQ(b.put(RM_OP_INSERT, person("kept", 1)), 0);
  EXPECT_EQ(create_file("people.dat", make_layout_block(40, {{{1, 10, 0}}})), RM_FILE_IN_USE);
  b.close();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    rm_block c;
    const char opened = c.open("people.dat") == 0 ? 'y' : 'n';
    if (write(ready[1], &opened, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char opened = 0;
  ASSERT_EQ(read(ready[0], &opened, 1), 1);
  ASSERT_EQ(opened, 'y');
  EXPECT_EQ(create_file("people.dat", make_layout_block(40, {{{1, 10, 0}}})), RM_FILE_IN_USE);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(b.open("people.dat"), 0);
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "kept"), 0);
  b.close();
  make_people();  // closed everywhere: replaced
  ASSERT_EQ(b.open("people.dat"), 0);
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), RM_END_OF_FILE);
  b.close();
}

// Every name is a plain file name, whatever its text, and any name that fits
// the key buffer can be created and opened.
TEST_F(RecordManager, NamesArePlainFileNames) {
  // The longest name whose log fits beside it (the log adds "-wal").
  const std::string long_name = std::string(251 - 4, 'n') + ".dat";
  for (const std::string name : {"file:abc.dat", ":memory:", "a?b#c%41.dat", "sp ace.dat",
                                 "file:%2e%2e.dat", long_name.c_str()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(create_file(name, make_layout_block(40, {{{1, 10, 0}}})), 0);
    EXPECT_TRUE(std::filesystem::exists(name));
    rm_block b;
    ASSERT_EQ(b.open(name), 0);
    EXPECT_EQ(b.put(RM_OP_INSERT, person("x", 1)), 0);
    b.close();
  }
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator("."))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left.size(), 6u) << "no temporary or stray file is left";
  EXPECT_FALSE(std::filesystem::exists("abc.dat"));
  EXPECT_EQ(create_file(std::string(250, 'n') + ".dat", make_layout_block(40, {{{1, 10, 0}}})),
            RM_CANNOT_CREATE);
  rm_block b;
  EXPECT_EQ(b.open("file:people.dat"), RM_FILE_NOT_FOUND);
  make_people();
  EXPECT_EQ(b.open("file:people.dat"), RM_FILE_NOT_FOUND);  // not people.dat
}

// A request that fails after it began to write inside a transaction (here on
// damage it meets half way) cannot leave the transaction in part: all of it
// is rolled back, and End says so.
TEST_F(RecordManager, FailureInsideATransactionRollsItAllBack) {
  ASSERT_EQ(hostile::make_file("damaged.dat"), 0);
  hostile::edit missing{"", "DELETE FROM rm_index WHERE key_no = 2 AND position = 5", 0, 0};
  ASSERT_TRUE(hostile::apply("damaged.dat", missing));
  rm_block b;
  ASSERT_EQ(b.open("damaged.dat"), 0);
  ASSERT_EQ(b.plain(19), 0);
  ASSERT_EQ(b.put(RM_OP_INSERT, hostile::record(90)), 0);
  ASSERT_EQ(b.get(RM_OP_STEP_FIRST, 0), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(b.get(RM_OP_STEP_NEXT, 0), 0);
  EXPECT_EQ(b.position(), 5u);
  EXPECT_EQ(b.plain(RM_OP_DELETE), RM_IO_ERROR);  // key 0 and 1 entries go, then key 2's is missing
  EXPECT_EQ(b.put(RM_OP_INSERT, hostile::record(91)), 0);
  EXPECT_EQ(b.plain(20), RM_IO_ERROR);
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "rec90"), RM_KEY_NOT_FOUND);
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "rec91"), RM_KEY_NOT_FOUND);
  EXPECT_EQ(b.get(RM_OP_GET_EQUAL, 0, "rec04"), 0);  // position 5 is still whole
  b.close();
}

// A process's descriptors of a file outlive every connection of it: closing
// one connection (here a read-only one) leaves the locks of the other, so
// another process's write still waits for this one's transaction.
TEST_F(RecordManager, ClosingOneConnectionKeepsTheOthersLocks) {
  rm_peer peer("people.dat");
  make_people();
  rm_block writer, reader;
  ASSERT_EQ(writer.open("people.dat"), 0);
  ASSERT_EQ(writer.plain(19), 0);  // holds the write lock
  ASSERT_EQ(writer.put(RM_OP_INSERT, person("mine", 1)), 0);
  ASSERT_EQ(reader.open("people.dat", -2), 0);
  ASSERT_EQ(reader.get(RM_OP_GET_FIRST, 0), RM_END_OF_FILE);
  ASSERT_EQ(reader.close(), 0);
  EXPECT_EQ(peer.request(RM_OP_INSERT, person("theirs", 2)), RM_FILE_IN_USE);
  ASSERT_EQ(writer.plain(20), 0);
  EXPECT_EQ(writer.get(RM_OP_GET_EQUAL, 0, "theirs"), RM_KEY_NOT_FOUND);
  EXPECT_EQ(peer.request(RM_OP_INSERT, person("theirs", 2)), 0);
  writer.close();
}

// A block answers from what it holds only while nothing was committed since
// it read: what another process commits in between is seen by the next read,
// and an update of a record changed meanwhile answers 80.
TEST_F(RecordManager, ReadsSeeWhatOthersCommittedMeanwhile) {
  rm_peer peer("people.dat");
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  for (const char *name : {"a", "c", "e"}) ASSERT_EQ(b.put(RM_OP_INSERT, person(name, 1)), 0);
  ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, "a"), 0);
  const uint32_t a = b.position();
  ASSERT_EQ(peer.request(RM_OP_GET_EQUAL, "a"), 0);
  ASSERT_EQ(peer.request(RM_OP_UPDATE, person("a", 2, "theirs")), 0);
  ASSERT_EQ(peer.request(RM_OP_INSERT, person("b", 3)), 0);
  // Get Direct of the block's own record reads it again.
  std::memcpy(b.data.data(), &a, 4);
  b.length = 4096;
  ASSERT_EQ(rm_call(RM_OP_GET_DIRECT, b.pos, b.data.data(), &b.length, b.key, 0), 0);
  EXPECT_EQ(b.record(), person("a", 2, "theirs"));
  // Get Next sees the record inserted meanwhile.
  ASSERT_EQ(b.get(RM_OP_GET_NEXT, 0), 0);
  EXPECT_EQ(name_of(b.record()), "b");
  // An update of a record that another process changed after this block read it.
  ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, "c"), 0);
  ASSERT_EQ(peer.request(RM_OP_GET_EQUAL, "c"), 0);
  ASSERT_EQ(peer.request(RM_OP_UPDATE, person("c", 4)), 0);
  EXPECT_EQ(b.put(RM_OP_UPDATE, person("c", 5)), RM_CONFLICT);
  // One whose record nobody changed goes through, though others committed.
  ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, "e"), 0);
  ASSERT_EQ(peer.request(RM_OP_INSERT, person("f", 6)), 0);
  EXPECT_EQ(b.put(RM_OP_UPDATE, person("e", 7)), 0);
  ASSERT_EQ(b.get(RM_OP_GET_EQUAL, 0, "e"), 0);
  EXPECT_EQ(b.record(), person("e", 7));
  b.close();
}

// A caller that stops between requests does not keep its snapshot for long:
// after about a second the log can be restarted under it.
TEST_F(RecordManager, IdleSnapshotEnds) {
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  ASSERT_EQ(b.put(RM_OP_INSERT, person("a", 1)), 0);
  ASSERT_EQ(b.get(RM_OP_GET_FIRST, 0), 0);        // a read: its snapshot stays open
  EXPECT_EQ(truncate_checkpoint(), SQLITE_BUSY);  // the snapshot stands in the way
  std::this_thread::sleep_for(std::chrono::milliseconds(RM_IDLE_SNAPSHOT_MS + 500));
  EXPECT_EQ(truncate_checkpoint(), SQLITE_OK);
  EXPECT_EQ(std::filesystem::file_size("people.dat-wal"), 0u);
  ASSERT_EQ(b.get(RM_OP_GET_NEXT, 0), RM_END_OF_FILE);  // and the block goes on
  b.close();
}

// A read-only block's snapshot, kept open between its reads, ends for a
// restart of the log that a read-write block of the same file in this
// process wants, so that the log stays within its bound.
TEST_F(RecordManager, ReadOnlyBlockLetsTheLogRestart) {
  make_people();
  rm_block writer, reader;
  ASSERT_EQ(writer.open("people.dat"), 0);
  constexpr int records = 500;
  for (int i = 0; i < records; ++i)
    ASSERT_EQ(writer.put(RM_OP_INSERT, person("p" + std::to_string(i), 1)), 0);
  ASSERT_EQ(reader.open("people.dat", -2), 0);
  ASSERT_EQ(writer.get(RM_OP_GET_FIRST, 0), 0);
  ASSERT_EQ(reader.get(RM_OP_GET_FIRST, 0), 0);
  uintmax_t largest = 0;
  const uintmax_t bound = 3 * uintmax_t{RM_RESTART_PAGES} * 4096;
  for (int i = 0; i < 60000 && largest <= bound; ++i) {
    std::string r = writer.record();
    r[30] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(writer.put(RM_OP_UPDATE, r), 0);
    if (writer.get(RM_OP_GET_NEXT, 0) == RM_END_OF_FILE) {
      ASSERT_EQ(writer.get(RM_OP_GET_FIRST, 0), 0);
    }
    if (reader.get(RM_OP_GET_NEXT, 0) == RM_END_OF_FILE) {
      ASSERT_EQ(reader.get(RM_OP_GET_FIRST, 0), 0);
    }
    if (i % 256 == 0) largest = std::max(largest, std::filesystem::file_size("people.dat-wal"));
  }
  EXPECT_LE(largest, bound);
  reader.close();
  writer.close();
}

// A child that the test stops from the terminal: it opens people.dat in
// `mode` and reads its first record, then goes on as `then` says.
struct stoppable_child : waiting_child {
  stoppable_child(int16_t mode, const std::function<bool(rm_block &)> &then)
      : waiting_child(
            mode, [](rm_block &b) { return b.get(RM_OP_GET_FIRST, 0) == 0; }, then) {}
};

// A reader stopped from the terminal (Ctrl-Z) ends its snapshot before it
// stops, so that it keeps no other process's log from restarting; continued,
// it goes on where it was.
TEST_F(RecordManager, StoppedReaderHoldsNoSnapshot) {
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  // Open, so that the log keeps what it holds and the reader reads through it.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.put(RM_OP_INSERT, person("p" + std::to_string(i), 1)), 0);
  const stoppable_child reader(
      -2, [](rm_block &r) { return r.get(RM_OP_GET_NEXT, 0) == 0 && name_of(r.record()) == "p1"; });
  ASSERT_EQ(reader.answer(), 'y');
  ASSERT_EQ(kill(reader.pid(), SIGTSTP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(reader.pid(), &status, WUNTRACED), reader.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(truncate_checkpoint(), SQLITE_OK);
  ASSERT_EQ(kill(reader.pid(), SIGCONT), 0);
  ASSERT_TRUE(reader.go_on());
  EXPECT_EQ(reader.answer(), 'y');
  ASSERT_EQ(waitpid(reader.pid(), &status, 0), reader.pid());
  EXPECT_EQ(status, 0);
  b.close();
}

// A stop from the terminal that comes during a request waits for its end: a
// writer that waits for another process's transaction is not stopped holding
// anything, and stops once its update is done.
TEST_F(RecordManager, StopDuringARequestWaitsForItsEnd) {
  make_people();
  rm_block b;
  ASSERT_EQ(b.open("people.dat"), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.put(RM_OP_INSERT, person("p" + std::to_string(i), 1)), 0);
  const stoppable_child writer(0, [](rm_block &w) {
    return w.put(RM_OP_UPDATE, touched(w.record())) == 0;  // waits for the parent's transaction
  });
  ASSERT_EQ(writer.answer(), 'y');
  ASSERT_EQ(b.plain(19), 0);  // Begin Transaction: the write lock is the parent's
  ASSERT_EQ(b.put(RM_OP_INSERT, person("late", 1)), 0);
  ASSERT_TRUE(writer.go_on());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the update waits
  ASSERT_EQ(kill(writer.pid(), SIGTSTP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(waitpid(writer.pid(), &status, WUNTRACED | WNOHANG), 0) << "stopped during its request";
  ASSERT_EQ(b.plain(20), 0);  // End Transaction: the update goes on, then the writer stops
  ASSERT_EQ(waitpid(writer.pid(), &status, WUNTRACED), writer.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(b.get(RM_OP_GET_FIRST, 0), 0);
  EXPECT_EQ(b.put(RM_OP_UPDATE, touched(b.record())), 0);  // nothing of the stopped writer's is in the way
  EXPECT_EQ(truncate_checkpoint(), SQLITE_OK);
  ASSERT_EQ(kill(writer.pid(), SIGCONT), 0);
  EXPECT_EQ(writer.answer(), 'y');
  ASSERT_EQ(waitpid(writer.pid(), &status, 0), writer.pid());
  EXPECT_EQ(status, 0);
  b.close();
}

// docs/record-files.md, as a reader finds it beside this test's source.
std::string record_files_page() {
  const std::string here = __FILE__;
  std::ifstream in(here.substr(0, here.rfind('/')) + "/../docs/record-files.md");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The rows of the page's table under `heading`: the cells of each, trimmed,
// with the header row and its rule left out.
std::vector<std::vector<std::string>> table_under(const std::string &page,
                                                  const std::string &heading) {
  std::vector<std::vector<std::string>> rows;
  size_t at = page.find("\n" + heading + "\n");
  if (at == std::string::npos) return rows;
  at = page.find("\n|", at);
  bool header = true;
  while (at != std::string::npos && at + 1 < page.size() && page[at + 1] == '|') {
    const size_t end = page.find('\n', at + 1);
    const std::string line = page.substr(at + 2, end - at - 2);
    std::vector<std::string> cells;
    size_t from = 0;
    for (size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1) {
      std::string cell = line.substr(from, bar - from);
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    if (!header && line.rfind("---", 0) != 0) rows.push_back(cells);
    header = false;
    at = end;
  }
  return rows;
}

// The page lists every status of the one table, in its order, with its name
// and words, and nothing else.
TEST(RecordFilesPage, ListsTheStatusesOfTheTable) {
  const auto rows = table_under(record_files_page(), "### Statuses");
  ASSERT_EQ(rows.size(), std::size(RM_STATUS_TABLE));
  for (size_t i = 0; i < rows.size(); ++i) {
    const rm_status_entry &e = RM_STATUS_TABLE[i];
    ASSERT_EQ(rows[i].size(), 3u) << "row " << i;
    EXPECT_EQ(rows[i][0], std::to_string(e.code));
    EXPECT_EQ(rows[i][1], "`" + std::string(e.name) + "`");
    EXPECT_EQ(rows[i][2], e.text);
    EXPECT_STREQ(rm_status_text(e.code), e.text);
  }
}

// The codes of the page's table of operations ("5-13", "19, 20, 21",
// "other") are the codes of the one table, with the key-only gets.
TEST(RecordFilesPage, ListsTheOperationCodesOfTheTable) {
  std::set<int> documented, defined;
  for (const auto &row : table_under(record_files_page(), "## Operations and statuses")) {
    ASSERT_FALSE(row.empty());
    if (row[0] == "other") continue;
    std::istringstream codes(row[0]);
    for (std::string part; std::getline(codes, part, ',');) {
      const size_t dash = part.find('-');
      const int first = std::stoi(part.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
      for (int code = first; code <= last; ++code) documented.insert(code);
    }
  }
  for (const rm_operation_entry &e : RM_OPERATION_TABLE) defined.insert(e.code);
  for (int get = RM_OP_GET_EQUAL; get <= RM_OP_GET_LAST; ++get)
    defined.insert(get + RM_OP_KEY_ONLY);
  EXPECT_EQ(documented, defined);
}

}  // namespace
