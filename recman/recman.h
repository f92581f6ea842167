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

#include <string>
#include <vector>

#include "platform/vectors.h"

// Loads the record manager: installs it at vector 7Bh, offset 0033h. Also
// makes writes beyond a file size limit fail with a status instead of
// killing the process (SIGXFSZ is ignored).
void rm_install();

// Where the record manager's notices go: lines that tell the operator of
// something it did on its own, such as a log that was not written against the
// file it lies beside, set aside instead of applied. Null restores the
// default, which writes "record manager: LINE" on standard error.
void rm_set_notice_handler(void (*handler)(const char *line));

// The request handler behind interrupt 7Bh.
void rm_interrupt(pc_record_request *request);

// Verifies a record file: SQLite's integrity check, every record's length and
// keys against its bytes and the indexes, unique keys unique, and the stored
// counts. Returns 0 and fills problems (empty when the file is sound), or the
// status for a file that cannot be opened, or 88 when memory ran out during
// the check (no fault of the file). May throw std::bad_alloc.
int rm_check_file(const char *name, std::vector<std::string> *problems);
