// Change stamps: the value of rm_record.version, written by every insert and
// every update that changes a record. A stamp tells one state of a record
// apart from every other, in this file and in every copy of it: two copies
// of a file that are changed apart never write the same stamp (it is random,
// or made from a run's random key), so a record's stamp says which change
// made its bytes. The optimistic check of an update (docs/record-files.md)
// compares stamps, so a stamp is never written twice over the same record.
// Used inside the record manager only.
#pragma once

#include <cstdint>

// Stamps lie from 1 to RM_MAX_STAMP - 1, as the row checks allow a version.
constexpr int64_t RM_MAX_STAMP = int64_t{1} << 62;

// A stamp of its own for a change that belongs to no run, and the random key
// of a new run: from a generator that the system's random source seeds once
// in each process (again in a child made by fork).
int64_t rm_new_stamp();

// The stamp of the `write`th change (from 0) that a run of key `key` makes
// to the record at `position`: reckoned again from the run's key, so that a
// run's record of a change need not hold its stamp.
int64_t rm_run_stamp(int64_t key, int64_t position, uint32_t write);
