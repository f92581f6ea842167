// The record manager's upkeep thread: it keeps every write-ahead log short
// without a request ever running a checkpoint, and it ends the snapshots that
// callers leave open between requests.
//
// Checkpoints. A file opened for writing gets a checkpoint connection of its
// own, used by the thread alone, and a log hook on its request connection
// (which replaces SQLite's automatic checkpoint). After each commit the hook
// passes on how many pages the log holds; once the log has grown by
// RM_PASSIVE_PAGES since the last checkpoint, the thread copies it into the
// database with a passive checkpoint, which runs beside the requests and
// never holds them up, and starts the copied pages out to the disk. When the
// log holds RM_RESTART_PAGES pages or more after that, the thread restarts
// it: it syncs the database beside the requests, then copies and syncs what
// came meanwhile with this process's writers slowed to one change a
// millisecond, then, between two requests and with the manager's snapshots
// ended, runs a restart checkpoint and writes the restarted log's first frame;
// requests wait only for that last step (a few milliseconds), and the next
// commit writes the log from its start. Every checkpoint is sealed
// (log_identity.h): a passive one by the next commit of the process's
// requests, which carries the seal (or, when none comes within a moment, by
// a commit of the thread's own with the requests held off for it); and none
// is made of a log written over while the file was open (companions.h). The log thus stays below
// about three times RM_RESTART_PAGES pages (measured: at most 190 MB of 4096-byte pages in a pass
// over a million accounts), unless another process keeps a read open for long: a restart that
// cannot have every reader out of the log within RM_RESTART_WAIT_MS gives up and is tried again
// later. A reader of this record manager that holds a read open in a transaction gives it up once
// the log has grown by RM_READER_PIN_PAGES under it (the idle hook); for one
// that cannot (stopped by SIGSTOP, another program), writers wait at
// RM_LOG_LIMIT_PAGES pages not taken in, and the thread tries the restart
// every few tens of milliseconds meanwhile. A file opened with a log left
// beside it gets it taken in at once. Closing the file's last connection
// checkpoints whatever the thread left.
//
// Idle snapshots. Four times a second the thread runs the manager's idle hook
// with the request lock held, when no request is under way, so that a snapshot
// left open by a caller who stopped between requests ends within about a
// second of the last request on its file. Before a stop from the terminal
// (terminal_stop.h), the thread, once out of the checkpoint it may be making,
// ends every snapshot and every transaction of the caller and starts no
// checkpoint until the process goes on, so that the stopped process holds no
// lock of any file (a stopped process's thread can do nothing).
//
// Threads: every request runs with rm_request_lock() held; the thread takes
// it to run the idle hook, and for the restart itself, between two requests.
// The thread starts with the first file attached or the first
// rm_upkeep_start, is stopped and joined at exit, and starts anew in a child
// after fork (fork.h).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>

#include "recman/companions.h"

// Small passive checkpoints keep each sync small: a request that must read a
// page from the disk while a sync is under way waits for it, and a sync takes
// longer the more pages it has to put on the disk.
constexpr int RM_PASSIVE_PAGES = 1024;
constexpr int RM_RESTART_PAGES = 16384;
constexpr int RM_RESTART_WAIT_MS = 20;
constexpr int RM_RESTART_PACE_US = 1000;  // a write's wait while a restart is prepared
constexpr int RM_IDLE_SNAPSHOT_MS = 1000;
// A read that a caller holds open in a transaction (a save) is ended once the
// file's log has grown by this many pages since it began (see the idle hook).
constexpr uint32_t RM_READER_PIN_PAGES = RM_RESTART_PAGES;
// The most pages a log holds that were not yet taken into its file: a writer
// that finds that many waits for the upkeep to take them in, up to
// VRM_BUSY_TIMEOUT_MS, then answers RM_FILE_IN_USE (a process that holds an old read,
// which no checkpoint may pass, and cannot be told to end it: one stopped by
// SIGSTOP, or another program).
constexpr uint32_t RM_LOG_LIMIT_PAGES = 5 * RM_RESTART_PAGES;
constexpr size_t RM_UPKEEP_STACK_BYTES = 256 * 1024;  // the thread's stack

struct rm_upkeep_file;

// The lock that every request holds from start to end. A request asks for
// it just before it begins: while the thread holds requests off for a
// restart, the call waits until it is over.
std::mutex &rm_request_lock();

// A stop from the terminal (terminal_stop.h): before the process stops, the
// thread ends every snapshot and every transaction of the caller (the idle
// hook with `all`, or this call itself when the thread does not run and
// `in_handler` is false) and starts no checkpoint until
// rm_upkeep_resume_after_stop. Async-signal-safe when `in_handler`.
void rm_upkeep_hold_for_stop(bool in_handler);
void rm_upkeep_resume_after_stop();

// The thread's part of a fork (fork.h): before it, no request is under way
// and the thread is out of SQLite, both locks taken; after it, the parent
// lets go of them, and the child has no thread and its files' upkeep is its
// parent's.
void rm_upkeep_before_fork();
void rm_upkeep_after_fork_in_parent();
void rm_upkeep_after_fork_in_child();

// Starts the thread, if it is not running, with the manager's idle hook,
// which ends the snapshots left open (and reads held too long in a caller's
// transaction): every snapshot and every transaction of the caller when its
// argument is true (the process is about to stop).
// Returns false when the thread cannot run (no memory, no more threads).
bool rm_upkeep_start(void (*idle_hook)(bool all));

// What the thread knows of a file's log: the process's hold on it, which is
// looked at before every checkpoint (a log written over is never taken in),
// where to note what was found, and whether the file has rm_log, so that
// every checkpoint is sealed (log_identity.h). All of it outlives the file's
// upkeep.
struct rm_upkeep_log {
  rm_log_hold *hold;
  std::atomic<int> *state;  // rm_log_state
  bool stamped;
};

// Starts upkeep of a file whose request connection `db` has it open for
// writing under `uri`: opens the checkpoint connection and installs the log
// hook on db. `file_fd` is a descriptor of the database file that stays open
// until the file is detached (the checkpoint guard is taken on it). A log
// left beside the file (by a writer that was killed, or by a last user that
// could only read it) is taken in soon after. Returns the handle, or null when
// the checkpoint connection cannot be opened or the thread cannot run;
// db's commits then checkpoint the log themselves (rm_upkeep_inline).
rm_upkeep_file *rm_upkeep_attach(sqlite3 *db, const std::string &uri, int file_fd,
                                 const rm_upkeep_log &log);

// Sets db's log hook, through which the thread learns of db's commits, again:
// after a use of db that set a hook of its own (rm_sealed_checkpoint).
void rm_upkeep_watch(rm_upkeep_file *file, sqlite3 *db);

// Ends upkeep of the file: waits for a checkpoint of it under way, removes
// the log hook from db and closes the checkpoint connection. REQUIRES: called
// before db is closed.
void rm_upkeep_detach(rm_upkeep_file *file, sqlite3 *db);

// For a writer without upkeep (the thread cannot run): after a commit, once
// the log holds RM_INLINE_CHECKPOINT_PAGES pages, a sealed passive checkpoint
// on db itself.
constexpr int RM_INLINE_CHECKPOINT_PAGES = 8192;
void rm_upkeep_inline(sqlite3 *db, int file_fd, const rm_upkeep_log &log);

// Before a write of the request thread: while a restart of the file's log is
// being prepared, waits RM_RESTART_PACE_US, so that the last pages the restart
// must copy while it holds writers off are few.
void rm_upkeep_pace_writer(const rm_upkeep_file *file);

// Before a commit of the file's request connection (whose file has rm_log),
// with its write lock held: whether this commit is to carry the seal that the
// thread wants before a checkpoint (log_identity.h); the checkpoint guard is
// then held. After the commit, rm_upkeep_sealed says whether it was
// committed: the thread then checkpoints and lets go of the guard.
bool rm_upkeep_take_seal(rm_upkeep_file *file);
void rm_upkeep_sealed(rm_upkeep_file *file, bool committed);

// A writer found the file's log at RM_LOG_LIMIT_PAGES: the thread tries to
// take it in and restart it every few tens of milliseconds until it can.
void rm_upkeep_log_full(rm_upkeep_file *file);

// The commits of the file's request connection since the last checkpoint
// that took in every frame of the log: what an overwritten log may take away.
uint64_t rm_upkeep_changes_not_taken_in(const rm_upkeep_file *file);

// Whether the thread wants the file's log restarted: the manager then ends its
// snapshot of the file after each request.
bool rm_upkeep_restart_wanted(const rm_upkeep_file *file);
