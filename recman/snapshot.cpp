#include "recman/snapshot.h"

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
#include "recman/schema.h"
#include "recman/sql.h"
#include "recman/status.h"
#include "recman/transaction.h"
#include "recman/upkeep.h"

uint32_t rm_wal_mark::commits() const {
  uint32_t n;
  std::memcpy(&n, bytes + 8, 4);
  return n;
}

uint32_t rm_wal_mark::frames() const {
  uint32_t n;
  std::memcpy(&n, bytes + 16, 4);
  return n;
}

bool rm_read_wal_mark(const rm_connection &c, rm_wal_mark *mark) {
  if (!c.wal_index) return false;
  // As SQLite reads it: the first copy, a barrier, the second copy; a writer
  // writes them in the other order, so equal copies are a whole header.
  uint8_t second[48];
  std::memcpy(mark->bytes, const_cast<const uint8_t *>(c.wal_index), 48);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(second, const_cast<const uint8_t *>(c.wal_index) + 48, 48);
  return mark->bytes[12] == 1 && std::memcmp(mark->bytes, second, 48) == 0;
}

void rm_end_snapshot(rm_connection &c) {
  if (!c.snapshot) return;
  c.snapshot = false;
  // A read that cannot be committed (it never fails but for a lost
  // connection) is rolled back, so that the next begins afresh.
  if (!sqlite3_get_autocommit(c.db) && !c.commit.try_run()) c.rollback.try_run();
}

// Before a read: outside a caller's transaction, the connection reads the
// file as it stands now, in its open snapshot while nothing was committed
// since it began, else in a new one.
void rm_begin_read(rm_connection &c) {
  if (c.in_transaction) return;
  rm_wal_mark now;
  if (c.snapshot && c.snapshot_exact && rm_read_wal_mark(c, &now) && now == c.snapshot_mark) return;
  rm_end_snapshot(c);
  rm_upkeep_running = rm_upkeep_start(rm_end_idle_snapshots);
  c.snapshot_exact = rm_read_wal_mark(c, &c.snapshot_mark);
  c.begin_read.run();
  c.snapshot = true;
  c.snapshot_begun = false;
}

// After the read's first statement ran: the snapshot began then, and its mark
// is exact only if the log still has the mark read before it.
void rm_read_begun(rm_connection &c) {
  if (!c.snapshot || c.snapshot_begun) return;
  c.snapshot_begun = true;
  rm_wal_mark now;
  c.snapshot_exact = c.snapshot_exact && rm_read_wal_mark(c, &now) && now == c.snapshot_mark;
}

// Whether the log of the connection's file is to be restarted: the upkeep
// of any of this process's connections to the file (a read-only one has none
// of its own) may want it.
bool rm_restart_wanted(const rm_connection &conn) {
  for (const auto &c : rm_connections)
    if (c->device == conn.device && c->inode == conn.inode && rm_upkeep_restart_wanted(c->upkeep))
      return true;
  return false;
}

// The pages the file's log has grown by since the connection's transaction
// began: what a read held open keeps from being taken in.
namespace {

uint32_t log_growth(const rm_connection &c) {
  rm_wal_mark now;
  if (!rm_read_wal_mark(c, &now)) return 0;
  const uint32_t frames = now.frames(), at_begin = c.transaction_frames;
  return frames > at_begin ? frames - at_begin : 0;
}

}  // namespace

// The upkeep thread's idle hook, run between requests. A snapshot that its
// caller left on its file for a second, or that stands in the way of a
// restart of the log, ends; so does a read the caller holds open in a
// transaction once the log has grown by RM_READER_PIN_PAGES since it began.
// With `all` (the process is about to stop), every snapshot ends, and so does
// every transaction of the caller: a stopped process holds no lock.
void rm_end_idle_snapshots(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (auto &c : rm_connections) {
    const bool idle = all || now - c->last_used >= std::chrono::milliseconds(RM_IDLE_SNAPSHOT_MS);
    if (c->snapshot && (idle || rm_restart_wanted(*c))) rm_end_snapshot(*c);
    if (!c->in_transaction || c->transaction_lost) continue;
    if (all)
      rm_lose_transaction(
          *c, RM_TRANSACTION_ERROR,
          "the transaction was ended when the process was stopped (Ctrl-Z), so that "
          "a stopped process holds no lock; nothing of it was kept: run it again");
    else if (c->readonly && log_growth(*c) >= RM_READER_PIN_PAGES)
      rm_lose_transaction(
          *c, RM_TRANSACTION_ERROR,
          "the transaction's read was ended: it was held open while others wrote so "
          "much that the log would have grown without bound; run it again");
  }
}
