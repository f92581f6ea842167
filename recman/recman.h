// The record manager: an embedded keyed record store, reached through the
// platform's interrupt 7Bh exactly as the resident record manager it stands
// in for.
//
// Each record file is one SQLite database (store.h, docs/record-files.md).
// Every change is committed before its request returns, so a process that
// dies at any moment leaves a consistent file holding every change whose
// request returned. Several processes may use one file: a request waits up to
// three seconds for another process's write and then answers 85, and an
// update or delete of a record that another block or process changed since
// this block read it answers 80. Each request costs about a logarithm of the
// file's size; no request loads the whole file.
//
// Outside a caller's transaction, a connection keeps the read of its last
// request open while nothing is committed to the file, so that the requests on
// one record (Get Position, Get Direct, Update) need no new one, and its
// checkpoints run in an upkeep thread (upkeep.h), never inside a request.
//
// The position block (128 bytes, the caller's memory) holds what identifies
// the block's open file: bytes 0-3 a mark, 4-7 the slot, 8-11 a serial, and
// 12-15 the current record's position. A block that is not open answers 3.
// Requests are made one at a time: each holds the request lock (upkeep.h) from
// start to end, whichever thread makes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vectors.h"

// Loads the record manager: installs it at vector 7Bh, offset 0033h. Also
// makes writes beyond a file size limit fail with a status instead of
// killing the process (SIGXFSZ is ignored).
void rm_install();

// The request handler behind interrupt 7Bh.
void rm_interrupt(pc_record_request *request);

// Told how far a check or a salvage has come: `done` records of `total` (0
// while the total is not known). A check calls it with `done` 0 while
// SQLite checks the database's pages, before the first record.
using rm_progress = void (*)(uint64_t done, uint64_t total);

// Verifies a record file: SQLite's integrity check, every record's length and
// keys against its bytes and the indexes, unique keys unique, and the stored
// counts. Returns 0 and fills problems (empty when the file is sound), or the
// status for a file that cannot be opened, or 88 when memory ran out during
// the check (no fault of the file); rm_last_os_error() then gives the cause.
// May throw std::bad_alloc.
int rm_check_file(const char *name, std::vector<std::string> *problems,
                  rm_progress progress = nullptr);

// What a salvage met on its way (recman/salvage.cpp).
enum rm_salvage_kind {
  SALVAGE_LEFT_OUT,      // not saved: its data cannot be used, or the file cannot give it
  SALVAGE_OUT_OF_ORDER,  // saved, after the records in key order: the key's index misses it
  SALVAGE_BOOKKEEPING,   // saved as it is, though the file's bookkeeping of it is damaged
};
struct rm_salvage_note {
  rm_salvage_kind kind;
  int64_t position;       // the record's position; for a part of the file, its first
  int64_t last_position;  // a part of the file: its last position; else `position`
  std::string why;
};

// Reads every record of a record file that can still be read, below the
// requests (which stop at the first damage), for a save of a damaged file.
// One read transaction (begun anew where SQLite ends it at damage): the file
// as it stood at the start. With a key number,
// the records come in that key's order as far as its index leads to them,
// then every other one in position order; with -1, all in position order.
// Each record goes to `saved`. A record is left out, and told to `noted`,
// when its data is not of a length the file allows, when the file cannot
// give it (a damaged page: every position an index names there, and the part
// itself as a range), when an index names a position where no record is, or
// when a key that allows no duplicates would repeat the value of a record
// saved before it (so that what is saved loads into a file of the same
// layout). Records saved out of the key's order, or whose version or
// duplicate order is damaged (a load makes them anew), are told too. A
// callback that returns false ends the salvage there. Returns 0, or the
// status of a file that cannot be opened (12, 30, 46, 85...), 6 for a key
// the file does not have, 88 when memory ran out. May throw std::bad_alloc.
int rm_salvage_file(const char *name, int key_number,
                    const std::function<bool(std::string_view record)> &saved,
                    const std::function<bool(const rm_salvage_note &)> &noted,
                    rm_progress progress = nullptr);
