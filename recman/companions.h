// The companions of a record file: the files SQLite keeps beside it under its
// name and a suffix (its write-ahead log "-wal", the log's index "-shm", a
// rollback journal "-journal"), what may lie at their names, and how a
// process knows that the companions at the names are still the ones it uses.
//
// Rules:
//  1. Only a regular file, or nothing, may lie at a companion's name, and only
//     a regular file at the record file's own: anything else (a folder, a
//     fifo, a device, a socket, a symbolic link) is refused before SQLite or
//     this module opens it, so that no open waits for ever on a fifo.
//  2. A companion that is not the file's own (a log written against another
//     state of the file, a journal beside a file in write-ahead-log mode) is
//     set aside under a name that says what it is, never applied, and the
//     operator is told (rm_notice).
//  3. A process that writes holds descriptors of its log and index: before
//     each commit and each checkpoint it checks that they are still the files
//     at the names, whole (rm_companions_intact). Removed, replaced or
//     overwritten, they are not written again.
// Used inside the record manager, and by the tools for the companions'
// names; nothing here takes a lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The one place that names the companions: the suffixes SQLite gives them,
// and the name of each beside a file's name (`path`).
constexpr const char *RM_LOG_SUFFIX = "-wal";          // the write-ahead log
constexpr const char *RM_INDEX_SUFFIX = "-shm";        // the log's index
constexpr const char *RM_JOURNAL_SUFFIX = "-journal";  // a rollback journal
constexpr const char *RM_COMPANIONS[] = {RM_LOG_SUFFIX, RM_INDEX_SUFFIX, RM_JOURNAL_SUFFIX};
inline std::string rm_log_name(const std::string &path) {
  return path + RM_LOG_SUFFIX;
}
inline std::string rm_index_name(const std::string &path) {
  return path + RM_INDEX_SUFFIX;
}
inline std::string rm_journal_name(const std::string &path) {
  return path + RM_JOURNAL_SUFFIX;
}

// What lies at `path`, in words ("a folder", "a fifo"...), when it is anything
// but a regular file; null for a regular file or nothing at all.
// `follow_link`: a symbolic link counts as the file it names.
const char *rm_not_a_file(const std::string &path, bool follow_link);

// Refuses (throws rm_error, with the detail noted) a record file at `path`
// whose companions' names hold anything but regular files: RM_IO_ERROR (the file's
// pieces cannot be used), EISDIR noted for a folder.
void rm_check_companion_names(const std::string &path);

// Sets the companion `path + suffix` aside: renames it to
// "<path><suffix>.stale-YYYYMMDD-HHMMSS" (and a number, if that is taken) and
// tells the operator why (`why`, a sentence). Returns false, with errno, when
// it cannot be renamed.
bool rm_set_aside(const std::string &path, const char *suffix, const char *why);

// A writer's hold on its log: the descriptors of the log and its index, and
// the index's first page mapped (the WAL-index header, then the checkpoint
// information, as SQLite documents them).
struct rm_log_hold {
  int wal_fd = -1;
  int shm_fd = -1;
  const volatile uint8_t *wal_index = nullptr;
  uint32_t page_size = 0;  // of the database, for the size of a frame
  // What the last look found in the index: its salts and frames. Within one
  // log (the same salts) the frames never go back.
  uint8_t seen_salts[8] = {};
  uint32_t seen_frames = 0;
  // An inotify instance watching the log and the index for what only another
  // hand does to them (an open, a change of their links, a rename), so that
  // the whole look is taken only after such an event (and every
  // RM_LOOK_EVERY commits regardless); -1: every look is whole.
  int watch_fd = -1;
  unsigned quick_looks = 0;
  // The file's path, for the names the log and index must still be at (a
  // log renamed away keeps its links); empty: not looked at by name.
  std::string path;
};

// Starts the watch of a hold whose descriptors are taken, on the log and index
// at `path` + "-wal" and "-shm". Without it (no inotify instance to be had),
// every look is whole.
void rm_watch_companions(rm_log_hold &hold, const std::string &path);
constexpr unsigned RM_LOOK_EVERY = 1000;

// How a writer's log stands.
enum rm_log_state {
  LOG_INTACT,       // the log and index at the names are the ones held, whole
  LOG_UNLINKED,     // removed or renamed away, but what they hold is whole
  LOG_OVERWRITTEN,  // written over (cp), or cut short: what they held is gone
};

// Checks the held log and index. An unlinked one can still be copied into
// the database by its holder; an overwritten one must never be. Unless
// `thorough`, a look with the watch quiet costs one read of it. REQUIRES: the
// file's write lock held (no log is restarted meanwhile), or no other process
// using the file.
rm_log_state rm_companions_intact(rm_log_hold &hold, bool thorough = false);

// Whether the log at `wal_fd` holds every frame that the index at `shm_fd`
// (read from the file, not mapped) knows of, under the index's salts, and no
// committed frame beyond them: the test that another process's log and index
// at the names still belong together. An index not yet built, or being
// written, counts as matching only when `unsure_matches`; a log that goes on
// past its index may be a writer's half done, and counts as matching only when
// `frames_may_follow` (the caller knows a writer to be in a commit).
bool rm_log_matches_index(int wal_fd, int shm_fd, uint32_t page_size, bool unsure_matches,
                          bool frames_may_follow = false);

// The byte of the log index that SQLite locks while a connection writes (its
// WAL write lock): held by another process, that process is in a commit.
constexpr off_t RM_INDEX_WRITE_LOCK_BYTE = 120;

// A 4-byte big-endian number, as the log and its frame headers hold them.
uint32_t rm_big32(const uint8_t *p);
// The running checksum of a write-ahead log over `size` bytes (a multiple
// of 8), as SQLite documents it: pairs of 32-bit words, in the byte order the
// log's magic number gives, summed into two running totals.
void rm_log_checksum(bool big_endian, const uint8_t *bytes, size_t size, uint32_t (&sum)[2]);

// The names that the detail of a refusal uses for a companion.
const char *rm_companion_role(const char *suffix);
