// Read snapshots. Outside a caller's transaction, a connection keeps the read
// transaction of its last read open after the request (rm_connection::
// snapshot), so that the requests that follow on the same record (Get
// Position, Get Direct, Update) need no new one. This module owns the log's
// mark, which tells whether anything was committed since, the beginning and
// end of a snapshot, and the idle hook that the upkeep thread runs to end the
// snapshots left open (rm_end_idle_snapshots); a write upgrades a snapshot
// into its own transaction (transaction.h).
//
// Invariants:
//  1. A request reads in the open snapshot only while the log's mark is still
//     the one read at its start (snapshot_exact); otherwise it ends it and
//     begins anew, so no request sees a state older than the last commit it
//     could know of.
//  2. snapshot_mark is valid only when snapshot_exact: the mark was read
//     before the snapshot's first statement and was still the log's mark
//     after it.
//  3. Inside a caller's transaction no snapshot is kept: the transaction's
//     own read is the view.
//  4. A snapshot never outlives its file's connection, a stop of the process
//     (every snapshot ends before it stops), nor a wanted restart of the log.
#pragma once

#include <cstdint>

struct rm_connection;

// The first copy of the WAL-index header (the first 48 bytes of the file's
// -shm index, whose layout SQLite documents with its file formats). Every
// commit to the file, by any process, changes it (its commit counter and its
// count of log frames), so two equal marks mean that nothing was committed in
// between.
struct rm_wal_mark {
  uint8_t bytes[48];
  uint32_t commits() const;  // the commit counter
  uint32_t frames() const;   // the frames in the log (mxFrame)
  bool operator==(const rm_wal_mark &) const = default;
};

// The log's mark now; false when the file has no index to read it from (a
// file in a folder that cannot be written) or a writer is updating it.
bool rm_read_wal_mark(const rm_connection &c, rm_wal_mark *mark);

// Ends the connection's snapshot, if one is open.
void rm_end_snapshot(rm_connection &c);

// Before a read: outside a caller's transaction, the connection reads the
// file as it stands now, in its open snapshot while nothing was committed
// since it began, else in a new one.
void rm_begin_read(rm_connection &c);

// After the read's first statement ran: the snapshot began then, and its mark
// is exact only if the log still has the mark read before it.
void rm_read_begun(rm_connection &c);

// Whether the log of the connection's file is to be restarted: the upkeep
// of any of this process's connections to the file may want it. A snapshot
// of the file then ends with its request.
bool rm_restart_wanted(const rm_connection &conn);

// The upkeep thread's idle hook, run between requests with the request lock
// held. A snapshot that its caller left on its file for a second, or that
// stands in the way of a restart of the log, ends; so does a read the caller
// holds open in a transaction once the log has grown by RM_READER_PIN_PAGES
// since it began. With `all` (the process is about to stop), every snapshot
// ends, and so does every transaction of the caller: a stopped process holds
// no lock.
void rm_end_idle_snapshots(bool all);
