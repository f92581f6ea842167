#include "recman/connection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "recman/companions.h"
#include "recman/frame_check.h"
#include "recman/identity.h"
#include "recman/log_identity.h"
#include "recman/runs.h"
#include "recman/salvage_map.h"
#include "recman/schema.h"
#include "recman/snapshot.h"
#include "recman/sql.h"
#include "recman/status.h"
#include "recman/transaction.h"
#include "recman/upkeep.h"

namespace {

// The record is joined with a left join, so that an index entry without its
// record is seen (its record columns are NULL) instead of skipped. A file of
// a schema version before the run record's gives NULL for the history.
const char *const SEEK_COLUMNS =
    "SELECT i.value, i.sequence, i.position, r.position, r.version, r.sequences, r.data, ";
const char *const SEEK_FROM =
    " FROM rm_index AS i LEFT JOIN rm_record AS r ON r.position = i.position WHERE i.key_no = ?1 ";
#define ASCENDING " ORDER BY i.value, i.sequence LIMIT 1"
#define DESCENDING " ORDER BY i.value DESC, i.sequence DESC LIMIT 1"

const char *const SEEK_WHERE[SEEK_COUNT] = {
    "AND i.value = ?2" ASCENDING,
    "AND i.value > ?2" ASCENDING,
    "AND i.value >= ?2" ASCENDING,
    "AND i.value < ?2" DESCENDING,
    "AND i.value <= ?2" DESCENDING,
    ASCENDING,
    DESCENDING,
    "AND (i.value, i.sequence) > (?2, ?3)" ASCENDING,
    "AND (i.value, i.sequence) < (?2, ?3)" DESCENDING,
};

const char *const RECORD_COLUMNS = "SELECT position, version, sequences, data, ";
const char *const STEP_WHERE[STEP_COUNT] = {
    " FROM rm_record ORDER BY position LIMIT 1",
    " FROM rm_record ORDER BY position DESC LIMIT 1",
    " FROM rm_record WHERE position > ?1 ORDER BY position LIMIT 1",
    " FROM rm_record WHERE position < ?1 ORDER BY position DESC LIMIT 1",
};

// How long a close waits for another process's checkpoint before it leaves
// the log to the file's next user.
constexpr int RM_CLOSE_WAIT_MS = 1000;

// The busy handler of request connections: waits for another writer in short
// steps, so that a request goes on soon after the lock is free, for up to
// VRM_BUSY_TIMEOUT_MS in all (the request then answers RM_FILE_IN_USE).
int wait_for_writer(void *, int count) {
  static thread_local std::chrono::steady_clock::time_point start;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) start = now;
  if (now - start >= std::chrono::milliseconds(VRM_BUSY_TIMEOUT_MS)) return 0;
  std::this_thread::sleep_for(count < 100 ? std::chrono::microseconds(200)
                                          : std::chrono::milliseconds(1));
  return 1;
}

bool close_last_writer(rm_connection &c);
bool close_last_reader(rm_connection &c);

}  // namespace

rm_connection::~rm_connection() {
  // The checkpoint connection goes first, so that closing this one, the last,
  // checkpoints what the upkeep thread left and removes the log; the
  // descriptors go after SQLite's, since closing them drops the locks.
  rm_upkeep_detach(upkeep, db);
  const bool inherited = handles && handles->pid != getpid();
  if (db && inherited) {
    // A child's copy of its parent's connection, which holds none of the
    // parent's locks. Closed, it checkpoints nothing, which is the parent's
    // to do. A copy inside a write transaction is never closed, since the
    // rollback would clear the parent's uncommitted pages from the shared
    // index; its handles stay registered, and the child cannot open the file.
    if (sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) {
      static std::vector<sqlite3 *> &kept = *new std::vector<sqlite3 *>;
      try {
        kept.push_back(db);  // still reachable: a leak checker sees it kept on purpose
      } catch (const std::bad_alloc &) {
      }
      db = nullptr;
      return;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    snapshot = false;
  }
  if (db) rm_end_snapshot(*this);
  const bool last = db && !inherited && handles && handles->users == 1;
  bool guarded = false, alone = false;
  try {
    guarded = last && !readonly && close_last_writer(*this);
    alone = last && readonly && close_last_reader(*this);
  } catch (...) {
    // No memory for the last steps: the log stays for the file's next user.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  for (sql_statement *s :
       {&get_record, &update_data, &update_history, &update_record, &insert_record, &delete_record,
        &insert_index,
        &delete_index, &find_index, &value_exists, &read_counters, &write_counters, &read_distinct,
        &add_distinct, &begin, &begin_read, &upgrade, &commit, &rollback})
    s->finalize();
  for (sql_statement &s : seek) s.finalize();
  for (sql_statement &s : step) s.finalize();
  if (guarded) {
    // SQLite's close takes the log in: with the checks of every checkpoint.
    const rm_checked_scope checked(handles->log.wal_index);
    // Without its checks the close takes nothing in: the log stays for the next user.
    if (!checked.ready()) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(db);
    if (checked.failed()) rm_log_written_over_at_close(*handles);
  } else {
    sqlite3_close_v2(db);
  }
  if (guarded) rm_release_checkpoint_guard(handles->write_fd);
  // A log left empty by this last user, which has the file to itself, goes:
  // no writer closed it, and none needs it.
  if (alone && rm_size_of(rm_log_name(handles->path)) == 0) {
    unlink(rm_log_name(handles->path).c_str());
    unlink(rm_index_name(handles->path).c_str());
  }
  rm_release_handles(handles);
}

namespace {

// Whether the log holds no frame that the file lacks, as its index says
// (mxFrame, nBackfill); false when there is no index to tell.
bool log_all_taken_in(const rm_file_handles &h) {
  if (!h.log.wal_index) return false;
  uint32_t frames = 0, taken_in = 0;
  std::memcpy(&frames, const_cast<const uint8_t *>(h.log.wal_index) + 16, 4);
  std::memcpy(&taken_in, const_cast<const uint8_t *>(h.log.wal_index) + 96, 4);
  return frames == taken_in;
}

// Before the close of the last connection of this process to a file it
// writes: SQLite's close then takes the log into the file and removes it,
// when no other process has the file open. That checkpoint, too, is sealed
// (log_identity.h): the seal is committed under the checkpoint guard, which
// the caller lets go of after the close (true). A log that was written over
// is never taken in; one that was removed from its name, and the log of a
// file renamed or removed while open (which SQLite leaves beside the name,
// where it would be taken for the log of the next file of that name), are
// taken in and emptied here, and SQLite's close does not look at the names.
bool close_last_writer(rm_connection &c) {
  rm_file_handles &h = *c.handles;
  if (rm_name_claimed_elsewhere(h)) return false;  // theirs to take in
  // No other process writes the file now: the log is looked at as it stands.
  if (h.log_state.load() == LOG_INTACT) h.log_state.store(rm_companions_intact(h.log, true));
  const int state = h.log_state.load();
  if (state == LOG_OVERWRITTEN) {
    sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    rm_log_written_over_at_close(h);
    return false;
  }
  struct stat now {};
  const bool moved =
      stat(h.path.c_str(), &now) != 0 || now.st_dev != c.device || now.st_ino != c.inode;
  if (state == LOG_UNLINKED || moved) {
    rm_sealed_checkpoint(
        c.db, h.write_fd, c.stamped, h.log.wal_index, SQLITE_CHECKPOINT_TRUNCATE, RM_CLOSE_WAIT_MS,
        [] { return true; }, nullptr, nullptr);
    sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return false;
  }
  if (!c.stamped) return false;
  // A log with nothing in it that the file lacks (none written, or all taken
  // in) needs no seal: SQLite's close copies nothing, and the file keeps its
  // bytes and times.
  if (log_all_taken_in(h)) return false;
  if (rm_take_checkpoint_guard(h.write_fd, RM_CLOSE_WAIT_MS)) {
    try {
      c.begin.run();
      rm_stamp_commit(c.db, h.log.wal_index, true);
      c.commit.run();
      return true;
    } catch (const rm_error &) {
      c.rollback.try_run();
    }
    rm_release_checkpoint_guard(h.write_fd);
  }
  // No seal, no checkpoint: the log stays for the next user of the file.
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return false;
}

// Before the close of the last connection of this process to a file it only
// reads: SQLite's close of a read-only connection takes nothing in, so a log
// that writers left would stay. When no other process has the file open and
// this one may write the file and its folder, the log is taken in here
// (sealed, log_identity.h). Returns whether the file is this process's alone
// (its advisory lock taken exclusively), so that an empty log can go.
bool close_last_reader(rm_connection &c) {
  rm_file_handles &h = *c.handles;
  if (!h.log.wal_index || rm_name_claimed_elsewhere(h) || flock(h.lock_fd, LOCK_EX | LOCK_NB) != 0)
    return false;
  if (rm_size_of(rm_log_name(h.path)) > 0 && rm_folder_writable(h.path) &&
      access(h.path.c_str(), W_OK) == 0) {
    sqlite3 *db = nullptr;
    h.spare_fds.reserve(h.spare_fds.size() + 1);
    const int fd = open(h.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 && sqlite3_open_v2(rm_file_uri(h.path, false).c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                   nullptr) == SQLITE_OK) {
      rm_harden(db);
      sqlite3_wal_autocheckpoint(db, 0);
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      rm_sealed_checkpoint(
          db, fd, c.stamped, h.log.wal_index, SQLITE_CHECKPOINT_TRUNCATE, RM_CLOSE_WAIT_MS,
          [&h] { return rm_companions_intact(h.log, true) == LOG_INTACT; }, nullptr, nullptr);
    }
    sqlite3_close(db);
    if (fd >= 0) h.spare_fds.push_back(fd);  // closed with the handles, after SQLite's
  }
  return true;
}

// Maps the first page of the -shm index, for the log's mark, and takes a
// descriptor of the log, for the checks of rm_companions_intact; the file
// then stays without them when it is not in write-ahead-log mode or its index
// is not what this code reads.
void map_wal_index(rm_connection &c) {
  rm_file_handles &h = *c.handles;
  if (!h.log.wal_index) {
    sql_statement mode(c.db, "PRAGMA journal_mode");
    if (!mode.step() || mode.blob(0) != "wal") return;
    if (h.log.shm_fd < 0 && !rm_open_index(h, false)) {
      // The index is another file's: closing must not copy its log in here.
      sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      throw rm_error{RM_FILE_IN_USE};
    }
    if (h.log.shm_fd < 0) return;
    struct stat info {};
    if (fstat(h.log.shm_fd, &info) != 0 || info.st_size < static_cast<off_t>(RM_WAL_INDEX_MAP))
      return;
    sql_statement page_size(c.db, "PRAGMA page_size");
    if (!page_size.step()) return;
    if (h.log.wal_fd < 0) {
      h.log.wal_fd =
          open(rm_log_name(h.path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (h.log.wal_fd < 0) return;
    }
    void *p = mmap(nullptr, RM_WAL_INDEX_MAP, PROT_READ, MAP_SHARED, h.log.shm_fd, 0);
    if (p == MAP_FAILED) return;
    uint32_t version = 0;
    std::memcpy(&version, p, 4);
    if (version != 3007000) {
      munmap(p, RM_WAL_INDEX_MAP);
      return;
    }
    h.log.page_size = static_cast<uint32_t>(page_size.integer(0));
    h.log.wal_index = static_cast<const volatile uint8_t *>(p);
    rm_watch_companions(h.log, h.path);
  }
  c.wal_index = h.log.wal_index;
}

// One attempt to open the file; null when the name was given to another file
// while it was being opened (a create replaced it), so that the caller tries
// again.
std::unique_ptr<rm_connection> connect_once(const std::string &name, bool readonly,
                                            bool exclusive) {
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) throw rm_error{rm_os_status(errno)};
  if (const char *kind = rm_not_a_file(name, true)) {
    rm_note_os_error(S_ISDIR(info.st_mode) ? EISDIR : 0);
    rm_note_detail("%s is %s, not a record file", name.c_str(), kind);
    throw rm_error{RM_NOT_A_RECORD_FILE};
  }
  if (access(name.c_str(), readonly ? R_OK : R_OK | W_OK) != 0) {
    const int error = errno;
    std::string which;
    if (const char *fixed = error == EPERM ? file_attributes_fixed_here(name, &which) : nullptr)
      rm_note_attributes(which, fixed, which != name);
    throw rm_error{rm_os_status(error)};
  }
  // SQLite names the log and index after the file's name with its symbolic
  // links resolved: every check of them uses that name.
  const std::string path = rm_resolved_path(name.c_str());
  if (path.empty()) throw rm_error{rm_os_status(errno)};
  const std::string key = rm_name_key(path);
  if (key.empty()) throw rm_error{rm_os_status(errno)};
  rm_check_companion_names(path);

  auto c = std::make_unique<rm_connection>();
  c->readonly = readonly;
  c->exclusive = exclusive;
  bool as_it_stands = false;
  c->handles = rm_take_handles(name, path, key, info, readonly, exclusive, &as_it_stands);
  if (!c->handles) return nullptr;
  c->device = info.st_dev;
  c->inode = info.st_ino;
  uint8_t header[RM_SQLITE_HEADER_BYTES];
  if (!rm_read_sqlite_header(c->handles->lock_fd, header) || rm_header_mode(header) == 0)
    throw rm_error{RM_NOT_A_RECORD_FILE};

  // The write-ahead log and its index live beside the file. Where they cannot
  // be made, the file can still be read: as it stands when no log is left
  // beside it, or through the log and index that are there.
  bool immutable = as_it_stands;
  if (!rm_folder_writable(path)) {
    if (!readonly) throw rm_error{rm_os_status(EACCES)};
    const off_t log = rm_size_of(rm_log_name(path));
    if (log > 0 && rm_size_of(rm_index_name(path)) < 0) throw rm_error{rm_os_status(EACCES)};
    immutable |= log <= 0;
  }
  if (rm_header_mode(header) == 1 && rm_record_file_header(header) && !readonly && !immutable) {
    rm_note_detail("%s is in rollback-journal mode and another process has it open", path.c_str());
    throw rm_error{RM_FILE_IN_USE};
  }

  const int flags = (readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(rm_file_uri(name, immutable).c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) throw rm_error{rm_sqlite_status(c->db, rc)};
  rm_harden(c->db);
  sqlite3_busy_handler(c->db, wait_for_writer, nullptr);
  sqlite3_extended_result_codes(c->db, 1);
  c->layout = rm_read_layout(c->db, &c->schema);
  c->stamped = c->schema >= 2;
  for (const rm_key &k : c->layout.keys) c->has_duplicates |= k.duplicates;

  // SQLite opened the file by its name: it must be the file that is locked.
  struct stat now {};
  if (stat(name.c_str(), &now) != 0 || now.st_dev != c->device || now.st_ino != c->inode)
    return nullptr;
  if (!immutable) map_wal_index(*c);
  if (!readonly) {
    // Commits reach the write-ahead log before a request returns; the log is
    // synced and copied into the database by the upkeep thread's checkpoints,
    // and at close. A log that grew large (a long transaction) is cut back to
    // the bound when it restarts. SQLite's own checkpoints are off: every
    // checkpoint is sealed (log_identity.h).
    sql_exec(c->db, "PRAGMA synchronous = NORMAL");
    char limit[64];
    std::snprintf(limit, sizeof limit, "PRAGMA journal_size_limit = %d",
                  (RM_RESTART_PAGES + RM_PASSIVE_PAGES) * 4096);
    sql_exec(c->db, limit);
    sqlite3_wal_autocheckpoint(c->db, 0);
    rm_file_handles &h = *c->handles;
    if (h.write_fd < 0) {
      h.write_fd = open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (h.write_fd < 0) throw rm_error{rm_os_status(errno)};
    }
    // A writer that finds no log moves the file to a state of its own before
    // its first change (rm_before_first_change).
    c->fresh_state_pending = c->stamped && rm_size_of(rm_log_name(path)) <= RM_LOG_HEADER_BYTES;
    c->upkeep =
        rm_upkeep_attach(c->db, rm_file_uri(name, false), h.write_fd,
                         rm_upkeep_log{&c->handles->log, &c->handles->log_state, c->stamped});
  }
  return c;
}

void prepare_statements(rm_connection &conn) {
  sqlite3 *db = conn.db;
  const bool history = conn.schema >= 3;
  const std::string records = std::string(RECORD_COLUMNS) + (history ? "history" : "NULL");
  conn.get_record.prepare(db, (records + " FROM rm_record WHERE position = ?1").c_str());
  // Every change writes a new stamp (stamp.h); a change that no run records
  // leaves the record's history as it is, so that its entries no longer stand.
  conn.update_data.prepare(db,
                           "UPDATE rm_record SET version = ?4, data = ?1 "
                           "WHERE position = ?2 AND version = ?3");
  if (history)
    conn.update_history.prepare(db,
                                "UPDATE rm_record SET version = ?4, data = ?1, history = ?5 "
                                "WHERE position = ?2 AND version = ?3");
  conn.update_record.prepare(
      db, history ? "UPDATE rm_record SET version = ?4, sequences = ?1, data = ?2, "
                    "history = coalesce(?5, history) WHERE position = ?3"
                  : "UPDATE rm_record SET version = ?4, sequences = ?1, data = ?2 "
                    "WHERE position = ?3");
  conn.insert_record.prepare(
      db, "INSERT INTO rm_record(position, version, sequences, data) VALUES (?1, ?4, ?2, ?3)");
  conn.delete_record.prepare(db, "DELETE FROM rm_record WHERE position = ?1");
  conn.insert_index.prepare(
      db, "INSERT INTO rm_index(key_no, value, sequence, position) VALUES (?1, ?2, ?3, ?4)");
  conn.delete_index.prepare(
      db,
      "DELETE FROM rm_index WHERE key_no = ?1 AND value = ?2 AND sequence = ?3 AND position = ?4");
  conn.find_index.prepare(
      db, "SELECT position FROM rm_index WHERE key_no = ?1 AND value = ?2 AND sequence = ?3");
  conn.value_exists.prepare(db, "SELECT 1 FROM rm_index WHERE key_no = ?1 AND value = ?2 LIMIT 1");
  conn.read_counters.prepare(
      db, "SELECT record_count, next_position, next_sequence FROM rm_file WHERE id = 1");
  conn.write_counters.prepare(
      db,
      "UPDATE rm_file SET record_count = ?1, next_position = ?2, next_sequence = ?3 "
      "WHERE id = 1");
  conn.read_distinct.prepare(db, "SELECT distinct_count FROM rm_key WHERE key_no = ?1");
  conn.add_distinct.prepare(
      db, "UPDATE rm_key SET distinct_count = distinct_count + ?2 WHERE key_no = ?1");
  conn.begin.prepare(db, "BEGIN IMMEDIATE");
  conn.begin_read.prepare(db, "BEGIN");
  // A write that changes nothing: it turns the open read transaction into a
  // write transaction, or fails when that cannot be (another writer, or a
  // commit since the read began).
  conn.upgrade.prepare(db, "UPDATE rm_file SET id = id WHERE 0");
  conn.commit.prepare(db, "COMMIT");
  conn.rollback.prepare(db, "ROLLBACK");
  for (int i = 0; i < SEEK_COUNT; ++i)
    conn.seek[i].prepare(db, (std::string(SEEK_COLUMNS) + (history ? "r.history" : "NULL") +
                              SEEK_FROM + SEEK_WHERE[i])
                                 .c_str());
  for (int i = 0; i < STEP_COUNT; ++i)
    conn.step[i].prepare(db, (records + STEP_WHERE[i]).c_str());
}

}  // namespace

std::unique_ptr<rm_connection> rm_connect(const char *name, bool readonly, bool exclusive) {
  try {
    return rm_connect_as_it_is(name, readonly, exclusive);
  } catch (const rm_error &e) {
    if (e.status != RM_NOT_A_RECORD_FILE) throw;
    std::string damage;
    if (!rm_damaged_record_file(name, &damage)) throw;
    rm_note_os_error(0);
    rm_note_detail(
        "%s is a damaged record file (%s): rmutil save %s SEQFILE --salvage saves every record "
        "that can still be read",
        name, damage.c_str(), name);
    throw rm_error{RM_IO_ERROR};
  }
}

std::unique_ptr<rm_connection> rm_connect_as_it_is(const char *name, bool readonly,
                                                   bool exclusive) {
  rm_frame_check_install();
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<rm_connection> c = connect_once(name, readonly, exclusive);
    if (!c) {
      if (attempt == 20) throw rm_error{RM_FILE_IN_USE};
      continue;
    }
    prepare_statements(*c);
    rm_attach_declared_run(*c);
    return c;
  }
}

void rm_before_first_change(rm_connection &c) {
  if (c.readonly) return;
  if (c.fresh_state_pending) {
    // Its log is then written against a state that no copy taken before this
    // first change has, so that a backup put back over the file after this
    // writer was killed never takes this writer's log (log_identity.h).
    rm_end_snapshot(c);
    if (!sqlite3_get_autocommit(c.db)) c.rollback.try_run();
    rm_sealed_checkpoint(
        c.db, c.handles->write_fd, true, c.handles->log.wal_index, SQLITE_CHECKPOINT_PASSIVE,
        RM_CLOSE_WAIT_MS, [] { return true; }, nullptr, nullptr);
    // The seal took db's log hook for itself: without it the upkeep would
    // never learn of the commits that follow, and the log would only grow.
    rm_upkeep_watch(c.upkeep, c.db);
    c.fresh_state_pending = false;
  }
  if (c.schema != 2) return;
  // A file of version 1 stays as it is: it has no rm_log to stamp the change with.
  rm_end_snapshot(c);
  if (!sqlite3_get_autocommit(c.db)) c.rollback.try_run();
  c.begin.run();
  try {
    sql_statement version(c.db, "PRAGMA user_version");
    // Another process may have brought it up to date meanwhile.
    if (version.step() && version.integer(0) == 2) rm_add_run_record(c.db);
    rm_check_log_held(c);
    rm_stamp_commit(c.db, c.wal_index, false);
    c.commit.run();
  } catch (...) {
    c.rollback.try_run();
    throw;
  }
  c.schema = VRM_SCHEMA_VERSION;
  prepare_statements(c);
}

bool rm_opened_by(const rm_connection &c, const char *name) {
  const std::string path = rm_resolved_path(name);
  return !path.empty() && rm_name_key(path) == c.handles->name;
}

namespace {

// A close that found its file's log written over, for the Close request that
// made it (rm_log_overwritten_at_close).
std::atomic<bool> closed_overwritten{false};
std::string closed_overwritten_path;

// Tells the operator, once for each file, what an overwritten log means for
// the file and for what was reported: the changes committed since the last
// checkpoint took them in may be gone.
void tell_log_overwritten(const rm_file_handles &h, uint64_t changes) {
  static std::vector<std::string> told;
  if (std::find(told.begin(), told.end(), h.path) != told.end()) return;
  try {
    told.push_back(h.path);
  } catch (const std::bad_alloc &) {
  }
  rm_notice(
      "%s: its log was written over by another program while this process had the file open: "
      "the file may be damaged; run rmutil check %s, and if it names problems, rmutil save %s "
      "SEQFILE --salvage, then rmutil load %s SEQFILE --replace (or put a backup back); %llu "
      "%s committed since the last checkpoint may be gone: as many lines at the end of a "
      "report may name changes that are not in the file",
      h.path.c_str(), h.path.c_str(), h.path.c_str(), h.path.c_str(),
      static_cast<unsigned long long>(changes), changes == 1 ? "change" : "changes");
}

}  // namespace

void rm_log_written_over_at_close(const rm_file_handles &h) {
  closed_overwritten.store(true);
  try {
    closed_overwritten_path = h.path;
  } catch (const std::bad_alloc &) {
  }
}

bool rm_log_overwritten_at_close() {
  if (!closed_overwritten.exchange(false)) return false;
  rm_note_detail(
      "the log of %s was written over (a copy put back?) while this process had the file open: "
      "what it held since the last checkpoint is lost; check the file (rmutil check)",
      closed_overwritten_path.c_str());
  rm_note_os_error(ESTALE);
  return true;
}

void rm_check_log_held(rm_connection &c) {
  rm_file_handles &h = *c.handles;
  if (h.log_state.load() == LOG_INTACT) h.log_state.store(rm_companions_intact(h.log));
  const int state = h.log_state.load();
  if (state == LOG_INTACT) return;
  if (state == LOG_UNLINKED)
    rm_note_detail(
        "the log or the log index of %s was removed or renamed while this process had the file "
        "open: what was committed before stays (it is copied into the file when the process closes "
        "it), but nothing more is written; open the file again",
        h.path.c_str());
  else {
    tell_log_overwritten(h, rm_upkeep_changes_not_taken_in(c.upkeep));
    rm_note_detail(
        "the log of %s was written over (a copy put back?) while this process had the file open: "
        "what it held since the last checkpoint is lost, and nothing more is written; check the "
        "file (rmutil check) once this process has closed it",
        h.path.c_str());
  }
  rm_note_os_error(ESTALE);
  throw rm_error{RM_IO_ERROR};
}
