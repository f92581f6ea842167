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
// A file's log is only ever applied to the state of the file it was written
// against (log_identity.h), and what lies beside a file is looked at before
// anything opens it (companions.h); every failure of the system answers the
// status that names its cause (status.h).
//
// The position block (128 bytes, the caller's memory) holds what identifies
// the block's open file: bytes 0-3 a mark, 4-7 the slot, 8-11 a serial, and
// 12-15 the current record's position. A block that is not open answers 3.
// Requests are made one at a time: each holds the request lock (upkeep.h) from
// start to end, whichever thread makes it.
#pragma once

#include <cstdint>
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

// Builds a record file and installs it under `name`, as Create does, but lets
// the caller fill it first: the new file, of the layout `spec` (the data
// buffer of Create, `spec_length` bytes), is made beside `name` under a name
// of its own, which `fill` is given; `fill` puts the records in through
// ordinary requests (Open of that name, Insert..., Close: the file must be
// closed when it returns) and returns 0, or a status that abandons the build.
// The new file is then checked as rmutil check does, synced, given the old
// file's owner and permissions, and renamed over `name`, its folder synced
// before and after. An existing file is replaced only with `replace` (else
// 59), and only when no process has it open (85, at once: the caller may try
// again); it is locked exclusively from the start to the rename, so that
// nobody opens it meanwhile (their opens wait up to three seconds, then
// answer 85), and what its log holds is taken into it first. On any failure
// the old file is as it was and nothing of the new one is left. Returns 0,
// or the status of the first failure (the create statuses, the statuses of
// the checks, or fill's). `fill` may be null: an empty file, as Create makes.
// REQUIRES: not called from within a request.
int rm_build_file(const char *name, const uint8_t *spec, uint16_t spec_length, bool replace,
                  int (*fill)(const char *new_name, void *context), void *context);

// Verifies a record file: SQLite's integrity check, every record's length and
// keys against its bytes and the indexes, unique keys unique, and the stored
// counts. Returns 0 and fills problems (empty when the file is sound), or the
// status for a file that cannot be opened, or 88 when memory ran out during
// the check (no fault of the file). May throw std::bad_alloc.
int rm_check_file(const char *name, std::vector<std::string> *problems);
