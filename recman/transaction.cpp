#include "recman/transaction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "recman/connection.h"
#include "recman/cursor.h"
#include "recman/identity.h"
#include "recman/log_identity.h"
#include "recman/operations.h"
#include "recman/schema.h"
#include "recman/snapshot.h"
#include "recman/sql.h"
#include "recman/status.h"
#include "recman/upkeep.h"

namespace {

// The pages of the file's log not yet taken into the file, as the index's
// header and checkpoint information say (mxFrame, nBackfill: read as they
// stand; a count a moment old does for a bound).
uint32_t log_pages_not_taken_in(const rm_connection &c) {
  uint32_t frames = 0, taken_in = 0;
  std::memcpy(&frames, const_cast<const uint8_t *>(c.wal_index) + 16, 4);
  std::memcpy(&taken_in, const_cast<const uint8_t *>(c.wal_index) + 96, 4);
  return frames > taken_in ? frames - taken_in : 0;
}

// Before a change of its own: a log that holds RM_LOG_LIMIT_PAGES pages not
// taken in waits for the upkeep to take them in (a reader that keeps them
// from it ends its read, or is gone), up to VRM_BUSY_TIMEOUT_MS; then RM_FILE_IN_USE.
void wait_for_room_in_log(rm_connection &c) {
  if (log_pages_not_taken_in(c) < RM_LOG_LIMIT_PAGES) return;
  rm_end_snapshot(c);
  rm_upkeep_log_full(c.upkeep);
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(VRM_BUSY_TIMEOUT_MS);
  while (log_pages_not_taken_in(c) >= RM_LOG_LIMIT_PAGES) {
    if (std::chrono::steady_clock::now() >= until) {
      rm_note_detail(
          "the log of %s holds %u pages that a process reading the file since long (stopped, "
          "or another program) keeps from being taken in; end or continue that process",
          c.handles->path.c_str(), log_pages_not_taken_in(c));
      throw rm_error{RM_FILE_IN_USE};
    }
    if (!c.upkeep)
      rm_upkeep_inline(c.db, c.handles->write_fd,
                       rm_upkeep_log{&c.handles->log, &c.handles->log_state, c.stamped});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

rm_write_scope::rm_write_scope(rm_connection &c, bool one_statement)
    : c_(c), own_(!c.in_transaction) {
  if (c_.readonly) throw rm_error{RM_ACCESS_DENIED};
  if (own_) rm_before_first_change(c_);
  if (own_ && c_.wal_index) wait_for_room_in_log(c_);
  if (!own_) {
    // Inside the caller's transaction, never a write of its own.
    if (sqlite3_get_autocommit(c_.db)) throw rm_error{RM_IO_ERROR};
    changes_ = sqlite3_total_changes64(c_.db);
    return;
  }
  rm_upkeep_pace_writer(c_.upkeep);
  if (c_.snapshot && c_.snapshot_begun && one_statement) {
    upgrade_pending_ = true;
  } else if (c_.snapshot && c_.snapshot_begun && c_.upgrade.try_run()) {
    c_.snapshot = false;  // the transaction is this change's now
    before_known_ = rm_read_wal_mark(c_, &before_);
  } else {
    begin_anew();
  }
}

// Ends the snapshot and begins the change's own transaction, waiting for
// another writer; the write lock is then held, so no commit can come between
// the mark read now and this change's.
void rm_write_scope::begin_anew() {
  rm_end_snapshot(c_);
  if (!sqlite3_get_autocommit(c_.db)) c_.rollback.try_run();
  c_.begin.run();
  before_known_ = rm_read_wal_mark(c_, &before_);
}

void rm_write_scope::write(sql_statement &s) {
  if (upgrade_pending_) {
    upgrade_pending_ = false;
    c_.snapshot = false;  // the transaction becomes this change's
    try {
      s.step();
      before_known_ = rm_read_wal_mark(c_, &before_);  // the uncommitted change is not in it
      return;
    } catch (const rm_error &e) {
      // With a read open, SQLite does not wait: another writer holds the
      // lock, or something was committed since the read began.
      if (e.status != RM_FILE_IN_USE) throw;
    }
    c_.snapshot = true;
    begin_anew();
  }
  s.step();
}

rm_write_scope::~rm_write_scope() {
  if (done_) return;
  if (own_) {
    c_.rollback.try_run();
  } else if (sqlite3_total_changes64(c_.db) != changes_) {
    // The change failed after it began to write: the caller's transaction
    // cannot be kept in part, so all of it goes.
    c_.rollback.try_run();
  }
}

void rm_write_scope::commit() {
  if (own_) {
    rm_check_log_held(c_);
    const bool seal = c_.stamped && rm_upkeep_take_seal(c_.upkeep);
    try {
      if (c_.stamped) rm_stamp_commit(c_.db, c_.wal_index, seal);
      c_.commit.run();
    } catch (...) {
      if (seal) rm_upkeep_sealed(c_.upkeep, false);
      throw;
    }
    if (seal) rm_upkeep_sealed(c_.upkeep, true);
    if (!c_.upkeep)
      rm_upkeep_inline(c_.db, c_.handles->write_fd,
                       rm_upkeep_log{&c_.handles->log, &c_.handles->log_state, c_.stamped});
    after_known_ =
        before_known_ && rm_read_wal_mark(c_, &after_) && after_.commits() == before_.commits() + 1;
  }
  done_ = true;
}

bool rm_write_scope::mark_after(rm_wal_mark *mark) const {
  if (!after_known_) return false;
  *mark = after_;
  return true;
}

namespace {

// After a rollback of the caller's transaction on a connection, no block
// holds a record as the transaction read or wrote it: it must read it again
// before it can change it.
void forget_transaction(rm_connection &conn) {
  for (auto &c : rm_cursors)
    if (c && c->conn == &conn && c->transaction == conn.transaction_serial) c->version = 0;
}

}  // namespace

// The caller's transaction on a connection is lost: rolled back (by SQLite
// after some errors, a full disk, an I/O error, exhausted memory; or here).
// The rest of it cannot be committed in part: its reads answer `status` (they
// cannot see the transaction's view any more), its changes go into a
// transaction of their own that End rolls back, answering `status`.
void rm_lose_transaction(rm_connection &c, int16_t status, const char *why) {
  if (!sqlite3_get_autocommit(c.db)) c.rollback.try_run();
  forget_transaction(c);
  c.transaction_lost = status;
  c.lost_detail = why;
}

void rm_notice_lost_transactions(int16_t status) {
  for (auto &c : rm_connections)
    if (c->in_transaction && !c->transaction_lost && sqlite3_get_autocommit(c->db))
      rm_lose_transaction(*c, status ? status : int16_t{RM_IO_ERROR}, "");  // the status says why
}

// Before a request on a connection whose transaction was lost: a read answers
// the status that lost it; a change goes on in a transaction of its own.
int16_t rm_after_lost_transaction(rm_connection &c, bool change) {
  if (!c.in_transaction || !c.transaction_lost) return RM_OK;
  if (*c.lost_detail) rm_note_detail("%s", c.lost_detail);
  if (!change) return c.transaction_lost;
  if (sqlite3_get_autocommit(c.db)) c.begin.run();
  return RM_OK;
}

// Begins the caller's transaction on one connection: a write transaction
// (the file's write lock, waiting up to three seconds for another writer), or
// a read for a read-only one.
void rm_join_transaction(rm_connection &c) {
  rm_before_first_change(c);
  (c.readonly ? c.begin_read : c.begin).run();
  c.in_transaction = true;
  c.transaction_lost = 0;
  ++c.transaction_serial;
  c.transaction_changes = sqlite3_total_changes64(c.db);
  rm_wal_mark mark;
  c.transaction_frames = rm_read_wal_mark(c, &mark) ? mark.frames() : 0;
}

namespace {

// End: every file's part is written to its log before the first is
// committed, so that a failure on the way (a full disk, an input/output
// error, a log written over) leaves nothing committed. Then each file is
// committed in turn (see docs/record-files.md for what a transaction over
// several files promises).
int16_t prepare_commits() {
  for (auto &c : rm_connections) {
    if (!c->in_transaction || c->readonly ||
        sqlite3_total_changes64(c->db) == c->transaction_changes)
      continue;
    rm_check_log_held(*c);
    if (c->stamped) rm_stamp_commit(c->db, c->wal_index, false);
    const int rc = sqlite3_db_cacheflush(c->db);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return rm_sqlite_status(c->db, rc);
  }
  return RM_OK;
}

}  // namespace

int16_t rm_transaction_request(uint16_t operation) {
  if (operation == RM_OP_BEGIN) {
    if (rm_caller_transaction) return RM_TRANSACTION_ACTIVE;
    for (auto &c : rm_connections) rm_end_snapshot(*c);
    rm_upkeep_running = rm_upkeep_start(rm_end_idle_snapshots);
    for (size_t i = 0; i < rm_connections.size(); ++i) {
      try {
        rm_join_transaction(*rm_connections[i]);
      } catch (const rm_error &) {
        for (size_t j = 0; j <= i; ++j) {
          if (!sqlite3_get_autocommit(rm_connections[j]->db)) rm_connections[j]->rollback.try_run();
          rm_connections[j]->in_transaction = false;
        }
        throw;
      }
    }
    rm_caller_transaction = true;
    return RM_OK;
  }
  if (!rm_caller_transaction) return RM_TRANSACTION_ERROR;
  int16_t status = RM_OK;
  for (auto &c : rm_connections)
    if (c->in_transaction && c->transaction_lost && status == RM_OK) {
      status = c->transaction_lost;
      if (*c->lost_detail) rm_note_detail("%s", c->lost_detail);
    }
  if (operation == RM_OP_END && status == RM_OK) {
    try {
      status = prepare_commits();
    } catch (const rm_error &e) {
      status = e.status;
    }
  }
  for (auto &c : rm_connections) {
    if (!c->in_transaction) continue;
    const bool commit = operation == RM_OP_END && status == RM_OK;
    const int rc =
        sqlite3_get_autocommit(c->db)
            ? SQLITE_OK
            : sqlite3_exec(c->db, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      status = rm_sqlite_status(c->db, rc);
      if (!sqlite3_get_autocommit(c->db)) c->rollback.try_run();
    }
    if (!commit || rc != SQLITE_OK) forget_transaction(*c);
    c->in_transaction = false;
    c->transaction_lost = 0;
  }
  rm_caller_transaction = false;
  rm_drop_unused_connections();
  return status;
}
