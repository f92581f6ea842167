// A record's history: what the runs kept in the file (runs.h) changed in it,
// held in the record's own row (rm_record.history), so that each change and
// its record commit together, in one transaction, at no cost of a page of
// their own.
//
// The history is a list of entries, oldest first, one for each change that
// a run made to the record: the run's id, which of the run's changes to the
// record it was (0 for the first; nearly always the only one), and a range
// of the record's bytes with their values before and after the change. Each
// entry is encoded in a few bytes (LEB128 numbers):
//   run << 1 | (write != 0), [write], offset << 3 | (length <= 7 ? length : 0),
//   [length], the bytes before, the bytes after
// so that the change of a 4-byte balance at offset 280 takes 11 bytes. A
// stamp is never stored: the record's stamp (stamp.h) after a run's change is
// reckoned from the run's key, its position and the write.
//
// A change of a run stands when its bytes are the record's again and every
// change since is one that kept runs recorded: the record's stamp is the
// newest entry's, and walked back from it, each entry's bytes after its change
// are the bytes the record had then. So an undo of a later run, or changes
// that came to nothing (+1 and -1 later), leave it standing; a change that
// keeps no record (another program, or a run that keeps none), or one that
// left other bytes, does not. Every byte of a history is
// checked before use: a history that does not parse, or whose ranges do not
// fit the record, is damage. Used inside the record manager only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct rm_entry {
  int64_t run = 0;                 // the run's id, 1 and up
  uint32_t write = 0;              // which of the run's changes to the record, from 0
  size_t offset = 0;               // the first byte of the range in the record
  std::string_view before, after;  // the range's bytes, both of its length
};

// The largest run id an entry may name.
constexpr int64_t RM_MAX_RUN_ID = int64_t{1} << 53;

// Parses `blob` into `out` (pointing into it); false when it is no history
// of a record of `record_length` bytes.
bool rm_parse_history(std::string_view blob, size_t record_length, std::vector<rm_entry> &out);
// Appends the encoding of `e` to `out`.
void rm_put_entry(std::string &out, const rm_entry &e);

// What a walk of the history needs of a run: its stamp key; false for a run
// that the file does not keep (or that keeps no record of its changes).
using rm_run_lookup = std::function<bool(int64_t run, int64_t *key)>;

// Which entries' changes stand (see above) in the record at `position` with
// stamp `stamp` and bytes `data`, into `stands` (by entry). `scratch` is work
// space.
void rm_standing_entries(const std::vector<rm_entry> &entries, int64_t position, int64_t stamp,
                         std::string_view data, const rm_run_lookup &lookup, std::string &scratch,
                         std::vector<bool> &stands);
// The index of the newest entry of run `run`, when its change stands, or -1.
int rm_standing_entry(const std::vector<rm_entry> &entries, int64_t run, int64_t position,
                      int64_t stamp, std::string_view data, const rm_run_lookup &lookup,
                      std::string &scratch);
