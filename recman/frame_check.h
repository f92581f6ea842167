// Checkpoints that copy into the file only the log's own frames, and undo
// what they copied when the log turns out to have been written over while
// they copied.
//
// A checkpoint reads each page it copies from the log (the page of a
// frame) and writes it into the database. Another program that writes the
// log meanwhile (cp of an older copy truncates it and writes it again; dd
// and editors write over it) would have it copy zeros, or another log's
// pages. So every read of a frame's page during a checkpoint is checked:
// the frame must carry the salts of the log that the index describes (its
// header's, as this process's index holds them), and its checksum must
// follow from the frame before it, as SQLite's own recovery checks a log. A
// frame that is not the log's own fails the read: SQLite stops the
// checkpoint there.
//
// Every page the checkpoint writes into the database is kept first as it
// was (in a temporary file). Before the checkpoint syncs the database, and so
// before it records what it took in, every frame it copied is read again and
// checked again: a log written over since the pages were read gives other
// bytes. Then, or when a read failed, the pages are put back as they were and
// the checkpoint fails, so that the database holds exactly what it held
// before it began, and nothing of what it had read of the log.
//
// The checks run through a VFS of this code that stands in front of the
// system's own (registered as the default, passing everything through
// unchanged); they act only on the thread that runs rm_checked_checkpoint,
// for as long as it runs.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

// Registers the VFS as the default, once; every connection opened after it
// goes through it.
void rm_frame_check_install();

// sqlite3_wal_checkpoint_v2 on `db` ("main") in `mode`, with the checks. The
// salts the frames must carry are those of the index header `wal_index` (the
// process's mapped -shm), else those of the log's own header. Returns
// SQLite's result, or SQLITE_CORRUPT when a frame was not the log's own (the
// database then as it was before the checkpoint, `why` saying what was
// found).
int rm_checked_checkpoint(sqlite3 *db, int mode, int *log_pages, int *copied_pages,
                          const volatile unsigned char *wal_index, std::string *why = nullptr);

// The same checks around a checkpoint that SQLite makes itself (the one of
// the last close): while the scope lives, on this thread.
class rm_checked_scope {
 public:
  explicit rm_checked_scope(const volatile unsigned char *wal_index);
  ~rm_checked_scope();
  rm_checked_scope(const rm_checked_scope &) = delete;
  rm_checked_scope &operator=(const rm_checked_scope &) = delete;
  // Whether the checks are in place (false: no memory for them).
  bool ready() const;
  // Whether a frame was not the log's own (the database then as it was).
  bool failed() const;

 private:
  struct check *check_;
};
