// Transactions: the write scope that makes each change one committed
// transaction before its request returns (rm_write_scope), and the caller's
// transactions over every open file (Begin, End and Abort Transaction), with
// what becomes of one that is lost. Used inside the record manager only.
#pragma once

#include <cstdint>

#include "recman/connection.h"

// Makes the statements of one change a single committed transaction, or a
// part of the caller's transaction when one is open. Its own transaction
// upgrades the connection's snapshot when nothing was committed since it
// began, and otherwise begins anew, waiting up to three seconds for another
// writer (RM_FILE_IN_USE); first, a log that holds RM_LOG_LIMIT_PAGES pages not taken in
// waits up to three seconds for room (RM_FILE_IN_USE). Its commit first checks that the
// log and index at the names are still this process's (rm_check_log_held) and
// stamps the file's rm_log when the commit starts a new log (log_identity.h).
// Left without commit(), it rolls back all that the change did, so a refused
// or failed request leaves nothing of itself: a request refuses before it
// writes anything, and one that fails after it began to write inside the
// caller's transaction rolls that whole transaction back (the manager then
// answers its status at End).
class rm_write_scope {
 public:
  // With `one_statement`, the change is a single statement run through
  // write(), which itself upgrades the snapshot (saving a statement).
  explicit rm_write_scope(rm_connection &c, bool one_statement = false);
  ~rm_write_scope();
  // Runs the change's statement (one_statement only).
  void write(sql_statement &s);
  void commit();
  // After commit(): the log's mark just after this change, when it is known
  // that no other commit came between (false inside a caller's transaction).
  bool mark_after(rm_wal_mark *mark) const;

 private:
  rm_connection &c_;
  bool own_;
  bool done_ = false;
  int64_t changes_ = 0;           // rows changed on the connection before the change began
  bool upgrade_pending_ = false;  // the snapshot is to be upgraded by write()
  bool before_known_ = false, after_known_ = false;
  rm_wal_mark before_{}, after_{};
  void begin_anew();
};

// The caller's transactions (Begin, End, Abort Transaction over every open
// file; docs/record-files.md says what one over several files promises).
//
// Begins the caller's transaction on one connection: a write transaction
// (the file's write lock, waiting up to three seconds for another writer), or
// a read for a read-only one.
void rm_join_transaction(rm_connection &c);
// The caller's transaction on a connection is lost: rolled back (by SQLite
// after some errors, a full disk, an I/O error, exhausted memory; or by the
// record manager). The rest of it cannot be committed in part: its reads
// answer `status`, its changes go into a transaction of their own that End
// rolls back, answering `status`; `why` is the detail (rm_last_detail).
void rm_lose_transaction(rm_connection &c, int16_t status, const char *why);
// After a request inside the caller's transaction: a connection whose
// transaction SQLite rolled back is lost, for `status` (that request's).
void rm_notice_lost_transactions(int16_t status);
// Before a request on a connection whose transaction was lost: a read answers
// the status that lost it; a change goes on in a transaction of its own.
int16_t rm_after_lost_transaction(rm_connection &c, bool change);
// Begin, End or Abort Transaction (RM_OP_BEGIN, RM_OP_END, RM_OP_ABORT).
int16_t rm_transaction_request(uint16_t operation);
