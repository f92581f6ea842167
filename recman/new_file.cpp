#include "recman/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "recman/companions.h"
#include "recman/connection.h"
#include "recman/file_users.h"
#include "recman/frame_check.h"
#include "recman/identity.h"
#include "recman/log_identity.h"
#include "recman/recman.h"
#include "recman/schema.h"
#include "recman/sql.h"
#include "recman/status.h"

namespace {

// Makes the database of an empty record file of `layout` at `path` (a file
// just made, empty, that nobody else uses), in write-ahead-log mode, and takes
// its log in: every page of it must be on its way to the disk when this
// returns, or it throws rm_error with the status of what failed.
void rm_make_empty_file(const std::string &path, const rm_layout &layout) {
  rm_frame_check_install();
  sqlite3 *db = nullptr;
  auto fail = [&](int16_t status) {
    sqlite3_close(db);
    throw rm_error{status};
  };
  const int opened = sqlite3_open_v2(
      rm_file_uri(path, false).c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (opened != SQLITE_OK) fail(rm_sqlite_status(db, opened));
  rm_harden(db);
  sqlite3_wal_autocheckpoint(db, 0);
  try {
    sql_exec(db, "PRAGMA page_size = 4096");
    sql_exec(db, "PRAGMA journal_mode = WAL");
    sql_exec(db, "BEGIN");
    rm_write_schema(db, layout);
    sql_exec(db, "COMMIT");
  } catch (const rm_error &e) {
    fail(e.status);
  } catch (const std::bad_alloc &) {
    fail(RM_OUT_OF_MEMORY);
  }
  // The close would report success though its checkpoint failed: the log is
  // taken in here, and every page of it must be.
  int log = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
  if (rc != SQLITE_OK) fail(rm_sqlite_status(db, rc));
  if (log != copied) fail(RM_IO_ERROR);
  if (sqlite3_close(db) != SQLITE_OK) throw rm_error{RM_IO_ERROR};
}

// SQLite's longest path of a database; its companions' names must fit too.
constexpr size_t RM_MAX_PATH = 512;

// Whether the file `name` begins as an SQLite database does.
bool is_database(const std::string &name) {
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  char header[16];
  const bool database = pread(fd, header, sizeof header, 0) == sizeof header &&
                        std::memcmp(header, "SQLite format 3", 16) == 0;
  close(fd);
  return database;
}

// Unlinks `path`; nothing there (or a name too long for anything to be
// there) is no failure.
void remove_file(const std::string &path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENAMETOOLONG)
    throw rm_error{rm_os_status(errno)};
}

// Takes what the log of the record file `path` holds into it and empties the
// log, before the file is replaced (the caller holds the file's exclusive
// lock). A file SQLite cannot read as a database has no log to keep; a log
// that cannot be taken in (another program has the file open) leaves the
// file as it is: RM_FILE_IN_USE.
void fold_log_in(const std::string &path) {
  struct stat log {};
  if (stat(rm_log_name(path).c_str(), &log) != 0 || log.st_size == 0) return;
  const int guard = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (guard < 0) throw rm_error{rm_os_status(errno)};
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(
      rm_file_uri(path, false).c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  int pages = 0, copied = 0;
  if (rc == SQLITE_OK) {
    rm_harden(db);
    sqlite3_wal_autocheckpoint(db, 0);
    sqlite3_stmt *s = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'rm_log'", -1, &s,
                            nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    const bool stamped = rc == SQLITE_ROW && sqlite3_column_int(s, 0) == 1;
    sqlite3_finalize(s);
    if (rc == SQLITE_ROW)
      rc = rm_sealed_checkpoint(
          db, guard, stamped, nullptr, SQLITE_CHECKPOINT_TRUNCATE, VRM_BUSY_TIMEOUT_MS,
          [] { return true; }, &pages, &copied);
  }
  const int16_t status = rm_sqlite_status(db, rc);
  sqlite3_close(db);
  close(guard);  // no connection of this process has the file open
  if ((rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT) return;
  if (status == RM_FILE_IN_USE || (status == RM_OK && pages != copied))
    throw rm_error{RM_FILE_IN_USE};
  if (status != RM_OK) throw rm_error{status};
}

// Refuses the replace of an existing file that this user could not make by
// writing the file: one it may not write (a replace would put a file of its
// own in the place of another user's), one the file system's attributes
// keep as it is (immutable, append-only: the file or its folder), one with
// more names than this one (hard links, which would go on naming the old
// file). Each refusal names the cause and the way on. Throws rm_error.
void refuse_what_writing_could_not_do(const std::string &target, const struct stat &info) {
  std::string which;
  if (const char *fixed = file_attributes_fixed_here(target, &which)) {
    rm_note_os_error(EPERM);
    rm_note_attributes(which, fixed, which != target);
    throw rm_error{RM_ACCESS_DENIED};
  }
  if (access(target.c_str(), W_OK) != 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM || error == EROFS) {
      rm_note_os_error(error);
      rm_note_detail(
          "%s is not writable by this user (owner %u, mode %03o): a replace would put a file of "
          "this user's in its place; run as its owner, or as root, who keeps its owner",
          target.c_str(), static_cast<unsigned>(info.st_uid),
          static_cast<unsigned>(info.st_mode & 07777));
      throw rm_error{rm_os_status(error)};
    }
  }
  if (info.st_nlink > 1) {
    rm_note_detail(
        "%s has %lu names (hard links): a replace gives this name a new file while the other "
        "names keep the old one; find them (find / -xdev -samefile %s), remove all but one, and "
        "replace through that one",
        target.c_str(), static_cast<unsigned long>(info.st_nlink), target.c_str());
    throw rm_error{RM_CANNOT_CREATE};
  }
}

// Refuses a replace while any process has the file or its companions open
// (file_users.h), naming them; RM_FILE_IN_USE.
void refuse_users(const std::string &target) {
  const rm_file_users users = rm_find_file_users(target);
  if (users.none()) return;
  rm_note_detail("%s: %s; %s, then run again", target.c_str(), users.words().c_str(),
                 users.processes.empty() ? "run as root, who sees every process"
                                         : "end them, or wait for them to end");
  throw rm_error{RM_FILE_IN_USE};
}

// Removes what a build in this folder left when it was killed (kill -9, a
// crash): a new file ".rm-new-PID-N" and its companions, whose process no
// longer runs. Nothing else is ever given such a name.
void remove_leftovers(const std::string &target) {
  const std::string folder = file_folder_of(target);
  DIR *d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> gone;
  while (const dirent *e = readdir(d)) {
    unsigned long pid = 0, n = 0;
    int used = 0;
    if (std::sscanf(e->d_name, ".rm-new-%lu-%lu%n", &pid, &n, &used) != 2 || pid == 0) continue;
    const std::string rest = e->d_name + used;
    bool companion = rest.empty();
    for (const char *suffix : RM_COMPANIONS) companion = companion || rest == suffix;
    if (!companion || (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    gone.push_back(folder + "/" + e->d_name);
  }
  closedir(d);
  for (const std::string &name : gone) unlink(name.c_str());
}

}  // namespace

rm_new_file::~rm_new_file() {
  abort();
}

void rm_new_file::begin(const char *given, const rm_layout &layout, bool refuse_existing) {
  struct stat info {};
  exists_ = stat(given, &info) == 0;
  if (exists_ && refuse_existing) throw rm_error{RM_FILE_EXISTS};
  if (exists_ && !S_ISREG(info.st_mode)) {
    rm_note_detail("%s is %s, not a record file", given, rm_not_a_file(given, true));
    throw rm_error{RM_CANNOT_CREATE};
  }
  // A symbolic link to an existing file: the file it names is replaced, as
  // every opener of the link would find it, and the link stays.
  target_ = given;
  struct stat link {};
  const bool is_link = lstat(given, &link) == 0 && S_ISLNK(link.st_mode);
  // A link to nothing (a file on media not mounted, say) is left as it is.
  if (is_link && !exists_) {
    rm_note_detail(
        "%s is a symbolic link to a file that does not exist (on media not mounted?); "
        "it is left as it is",
        given);
    throw rm_error{RM_CANNOT_CREATE};
  }
  if (is_link) {
    target_ = rm_resolved_path(given);
    if (target_.empty())
      throw rm_error{errno == ENOMEM ? int16_t{RM_OUT_OF_MEMORY} : int16_t{RM_CANNOT_CREATE}};
  }
  // A file open in this process is left as it is; its companions are not
  // even opened, which would drop the locks SQLite holds on them.
  if (exists_ && rm_open_here(info.st_dev, info.st_ino)) throw rm_error{RM_FILE_IN_USE};

  // The log lives beside the file under the file's name and "-wal": a name
  // too long for that, or a whole path longer than SQLite opens, could be
  // created but never opened.
  const std::string folder = file_folder_of(target_);
  const size_t slash = target_.rfind('/');
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  const long name_max = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (base.size() + 4 > static_cast<size_t>(name_max > 0 ? name_max : 255))
    throw rm_error{RM_CANNOT_CREATE};
  const std::string real_folder = rm_resolved_path(folder.c_str());
  if (real_folder.empty())
    throw rm_error{errno == ENOMEM ? int16_t{RM_OUT_OF_MEMORY} : rm_os_status(errno)};
  if (real_folder.size() + 1 + base.size() + std::strlen(RM_JOURNAL_SUFFIX) >= RM_MAX_PATH)
    throw rm_error{RM_CANNOT_CREATE};
  // A companion of an existing file (its log, index or journal) is never
  // taken for a record file: replacing it would wreck that file. Nor is a
  // file made whose companions' names hold databases of their own (record
  // files made under such names), or anything but regular files: they would
  // be removed below, or taken by SQLite for the new file's log or journal.
  for (const char *suffix : RM_COMPANIONS) {
    const size_t n = std::strlen(suffix);
    struct stat owner {};
    if (base.size() > n && base.ends_with(suffix) &&
        stat(target_.substr(0, target_.size() - n).c_str(), &owner) == 0 && S_ISREG(owner.st_mode))
      throw rm_error{RM_CANNOT_CREATE};
    if (const char *kind = rm_not_a_file(target_ + suffix, false)) {
      rm_note_detail("%s%s is %s, where the new file's %s would be; move it away and try again",
                     target_.c_str(), suffix, kind, rm_companion_role(suffix));
      throw rm_error{RM_CANNOT_CREATE};
    }
    if (is_database(target_ + suffix)) throw rm_error{RM_CANNOT_CREATE};
  }

  if (exists_) refuse_what_writing_could_not_do(target_, info);
  remove_leftovers(target_);

  // A file that is open anywhere holds a shared lock on itself: it is left as
  // it is. The exclusive lock is held until the new file stands in its place.
  if (exists_) {
    old_fd_ = open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (old_fd_ < 0) throw rm_error{rm_os_status(errno)};
    struct stat opened {};
    if (fstat(old_fd_, &opened) != 0 || opened.st_dev != info.st_dev ||
        opened.st_ino != info.st_ino || flock(old_fd_, LOCK_EX | LOCK_NB) != 0) {
      // In use, or another file took the name meanwhile (which this process
      // does not have open: then its descriptor is kept with its handles).
      rm_keep_or_close(old_fd_);
      old_fd_ = -1;
      throw rm_error{RM_FILE_IN_USE};
    }
    old_ = info;
    // Nor is a file replaced that another program has open (a plain SQLite
    // client holds no lock that the one above meets).
    refuse_users(target_);
    // What the old file's log holds is taken into it first, so that the old
    // file stays whole if the new one never takes its place.
    fold_log_in(target_);
  }

  // The new file is built beside the target under a short name of its own, so
  // that the name fits whatever the length of the target's.
  // A signal that ends the process (Ctrl-C, a hangup, kill) removes the new
  // file and what SQLite made beside it; only a kill -9 or a crash leaves it.
  if (!replacement_.make(target_, "rm-new", 0666, FILE_READ_WRITE | FILE_REMOVE_ON_SIGNAL,
                         {RM_LOG_SUFFIX, RM_INDEX_SUFFIX, RM_JOURNAL_SUFFIX}))
    throw rm_error{rm_os_status(errno)};
  rm_make_empty_file(replacement_.name(), layout);
}

void rm_new_file::finish() {
  try {
    const std::string &made_name = replacement_.name();
    struct stat made {};
    if (fstat(replacement_.fd(), &made) != 0) throw rm_error{rm_os_status(errno)};
    if (rm_open_here(made.st_dev, made.st_ino))
      throw rm_error{RM_FILE_IN_USE};  // the filler left it open
    fold_log_in(made_name);
    std::vector<std::string> problems;
    if (const int status = rm_check_file(made_name.c_str(), &problems))
      throw rm_error{static_cast<int16_t>(status)};
    if (!problems.empty()) {
      rm_note_detail("the new file does not pass the check: %s", problems.front().c_str());
      throw rm_error{RM_IO_ERROR};
    }
    for (const char *suffix : RM_COMPANIONS) remove_file(made_name + suffix);
    if (exists_ && !replacement_.keep_owner_and_mode(old_)) throw rm_error{rm_os_status(errno)};
    if (!replacement_.finish_writing() || !replacement_.sync_folder())
      throw rm_error{rm_os_status(errno)};
    // Nobody opened the old file meanwhile (its lock keeps the record
    // manager's processes out, not other programs).
    if (exists_) refuse_users(target_);
    // The old file's log, taken into it, must not be applied to the new one.
    for (const char *suffix : RM_COMPANIONS) remove_file(target_ + suffix);
    if (!replacement_.rename_into_place()) throw rm_error{rm_os_status(errno)};
  } catch (...) {
    abort();
    throw;
  }
  abort();  // lets go of the old file, now gone
  // The rename itself reaches the disk before the build returns.
  if (const int error = replacement_.folder_sync_error()) throw rm_error{rm_os_status(error)};
}

void rm_new_file::abort() {
  if (!replacement_.name().empty())
    for (const char *suffix : RM_COMPANIONS) unlink((replacement_.name() + suffix).c_str());
  replacement_.remove();
  if (old_fd_ >= 0) close(old_fd_);  // no connection of this process has it open
  old_fd_ = -1;
}
