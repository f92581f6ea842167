// Which state of a record file a write-ahead log was written against. SQLite's
// log carries nothing of the database it belongs to (its salts are random and
// new at each restart), and `cp` of a backup over a file keeps the file's
// inode: a log left by a killed run would be applied to the copy, giving a mix
// of the two. So the file itself says which log it takes: its rm_log row
// (docs/record-files.md, "A log and the file it belongs to").
//
// rm_log holds a generation (8 random bytes) and a seal (a counter), and the
// base: the generation and seal the file had when the generation began.
// Invariants:
//  1. The first commit of every log that SQLite starts afresh (a new log
//     file, or the first frame after a checkpoint took all of it in) gives the
//     file a new generation and records the one before as its base
//     (rm_stamp_commit, before every commit that writes).
//  2. Every checkpoint is preceded by a commit that raises the seal, and both
//     are made under one exclusive lock of the file, the checkpoint guard
//     (rm_sealed_checkpoint). So a checkpoint that takes in the whole log
//     leaves the file in a state whose generation and seal no earlier state
//     of it had, and the base of the next log names exactly one state.
//  3. At open, a process that is alone with the file reads rm_log from the
//     database file alone and through the log. The log belongs to the file
//     when the file already holds part of it (the same generation) or is the
//     state it was written against (the file's generation and seal are the
//     log's base). Anything else was written against another state.
// A file of the first schema version has no rm_log: its logs are applied as
// they are, unchecked.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>

// Before the COMMIT of a write transaction on `db` (whose file has rm_log):
// when this commit starts a new log (`wal_index`, the WAL-index header of the
// process, says the log is empty or wholly taken in; null: always assumed),
// gives the file a new generation whose base is the present one; else, with
// `seal`, raises the seal. Throws rm_error on failure.
void rm_stamp_commit(sqlite3 *db, const volatile unsigned char *wal_index, bool seal);

// A checkpoint of `db` in `mode` (SQLITE_CHECKPOINT_...) under the checkpoint
// guard, an exclusive lock on a byte of the file through `guard_fd` (a
// descriptor open for writing), after a commit that raises the seal (when
// `stamped`). With the commit's write lock held, `log_usable` says whether the
// log may be taken in at all (companions.h); when not, nothing is done and the
// result is SQLITE_ABORT. Waits up to `wait_ms` for the guard. `hold` (when
// given) is called before the seal's write begins, and `release` after it
// ended, so that a caller may hold its own writers off for that moment
// instead of contending with them for the write lock; a `hold` that answers
// false gives the checkpoint up (SQLITE_BUSY). Returns SQLite's result:
// SQLITE_BUSY when the guard or the write lock could not be had, and then
// nothing was done. The seal's frames are noted through db's log hook, which
// is left unset: a caller whose db has a hook of its own sets it again.
int rm_sealed_checkpoint(sqlite3 *db, int guard_fd, bool stamped,
                         const volatile unsigned char *wal_index, int mode, int wait_ms,
                         const std::function<bool()> &log_usable, int *log_pages, int *copied_pages,
                         const std::function<bool()> &hold = nullptr,
                         const std::function<void()> &release = nullptr);

// A read held at the frame where a seal's commit ended the log, so that the
// checkpoint after the seal copies nothing that was committed after it: a
// file then holds exactly the frames up to its seal, and a copy of its log
// that holds that seal holds all the file took in (backups of the file and
// its log taken at different moments: log_identity.h, docs/record-files.md).
// `pin` is a read-only connection to the file; `sealed_at` the log's frames
// after the seal's commit. False, with nothing held, when the log went on
// past the seal before the read began (another commit came between), or the
// read cannot be had: the checkpoint is then given up, and tried again.
bool rm_pin_log(sqlite3 *pin, const volatile unsigned char *wal_index, uint32_t sealed_at);
void rm_unpin_log(sqlite3 *pin);
// Opens a read-only connection to the file of `db`, for rm_pin_log; null when
// it cannot be had.
sqlite3 *rm_open_pin(sqlite3 *db);

// The checkpoint guard alone, for a checkpoint that SQLite makes itself (the
// one of the last close): waits up to `wait_ms`; false when it is held that
// long by another process.
bool rm_take_checkpoint_guard(int guard_fd, int wait_ms);
void rm_release_checkpoint_guard(int guard_fd);

// What a log lying beside a file is to it.
enum rm_log_verdict {
  LOG_BELONGS,     // written against this state of the file, or no way to tell (no rm_log)
  LOG_NOT_ITS_OWN  // written against another state, or another database
};

// Reads rm_log of the file at `path` (a plain name, resolved) from the file
// alone and through its log, and judges the log. REQUIRES: no other process
// has the file open, and the caller keeps it so. Throws rm_error when the
// system fails the reads (an input/output error, no memory): then nothing is
// known, and nothing must be done with the log.
rm_log_verdict rm_judge_log(const std::string &path);

// A new generation, from the system's random source.
std::string rm_new_generation();
