#include "recman/frame_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "recman/companions.h"

namespace {

constexpr int64_t LOG_HEADER = 32, FRAME_HEADER = 24;

enum file_kind { OTHER_FILE, DATABASE_FILE, LOG_FILE };

struct shim_file {
  sqlite3_file base;
  sqlite3_file *real;
  file_kind kind;
};

}  // namespace

// One checkpoint under way on this thread.
struct check {
  const volatile uint8_t *wal_index = nullptr;
  // The log, as the first read of a frame found it.
  bool known = false, big_endian = false;
  uint8_t salts[8] = {};
  uint32_t page_size = 0;
  sqlite3_file *log = nullptr;  // the log's real file
  std::vector<int64_t> frames;  // the offsets of the frames whose pages were read
  // The frames not yet taken in, as the index knows them: from `first` to
  // `last`, each frame's page (by frame, from `first`), checked whole.
  bool scanned = false;
  uint32_t first = 0, last = 0;
  std::vector<uint32_t> page_of;
  // The database's pages as they were before the checkpoint wrote them.
  sqlite3_file *database = nullptr;
  int kept = -1;  // a temporary file, unnamed: the pages one after the other
  int64_t kept_size = 0;
  std::vector<std::pair<int64_t, int>> pages;  // database offset, bytes (in `kept`, in order)
  std::unordered_set<int64_t> written;
  int64_t size_before = -1;
  // out_of_memory: the checks themselves could not be made (no memory, no
  // room, an index being written): no verdict on the log.
  bool failed = false, undone = false, out_of_memory = false, not_put_back = false;
  const char *why = "";  // fixed words: a failure allocates nothing

  ~check() {
    if (kept >= 0) close(kept);
  }
};

namespace {

thread_local check *active = nullptr;

sqlite3_vfs *real_vfs = nullptr;
sqlite3_vfs shim_vfs;
sqlite3_io_methods shim_io;

sqlite3_file *real_of(sqlite3_file *f) {
  return reinterpret_cast<shim_file *>(f)->real;
}

// Reads exactly n bytes of the real file; false for a short read or a failure.
bool read_real(sqlite3_file *f, void *buffer, int n, int64_t offset) {
  return f->pMethods->xRead(f, buffer, n, offset) == SQLITE_OK;
}

// Whether the frame whose page lies at `offset` (its `data`, read) is one of
// the log's own: the salts, and the checksum that follows from the frame
// before it.
// Learns the log's byte order and page size from its header, and the salts
// its frames must carry: the index's, where this process maps it.
bool know_log(check &c, sqlite3_file *log) {
  if (c.known) return true;
  uint8_t header[LOG_HEADER];
  if (!read_real(log, header, sizeof header, 0)) return false;
  const uint32_t magic = rm_big32(header), page_size = rm_big32(header + 8);
  if ((magic & 0xFFFFFFFEu) != 0x377F0682u || page_size < 512 || page_size > 65536 ||
      (page_size & (page_size - 1)) != 0)
    return false;
  c.big_endian = magic & 1;
  c.page_size = page_size;
  if (c.wal_index && const_cast<const uint8_t *>(c.wal_index)[12] == 1)
    std::memcpy(c.salts, const_cast<const uint8_t *>(c.wal_index) + 32, 8);
  else
    std::memcpy(c.salts, header + 16, 8);
  c.log = log;
  c.known = true;
  return true;
}

// Whether a read of `n` bytes at `offset` is of the page of a frame.
bool page_of_frame(const check &c, int n, int64_t offset) {
  const int64_t frame = FRAME_HEADER + c.page_size;
  return static_cast<uint32_t>(n) == c.page_size && offset >= LOG_HEADER + FRAME_HEADER &&
         (offset - LOG_HEADER - FRAME_HEADER) % frame == 0;
}

bool own_frame(check &c, sqlite3_file *log, const uint8_t *data, int64_t offset) {
  const int64_t frame = FRAME_HEADER + c.page_size;
  uint8_t header[FRAME_HEADER], before[FRAME_HEADER];
  uint32_t sum[2];
  if (!read_real(log, header, sizeof header, offset - FRAME_HEADER)) return false;
  if (offset == LOG_HEADER + FRAME_HEADER) {
    uint8_t log_header[LOG_HEADER];
    if (!read_real(log, log_header, sizeof log_header, 0)) return false;
    sum[0] = rm_big32(log_header + 24);
    sum[1] = rm_big32(log_header + 28);
  } else {
    if (!read_real(log, before, sizeof before, offset - FRAME_HEADER - frame)) return false;
    if (std::memcmp(before + 8, c.salts, 8) != 0) return false;
    sum[0] = rm_big32(before + 16);
    sum[1] = rm_big32(before + 20);
  }
  if (std::memcmp(header + 8, c.salts, 8) != 0 || rm_big32(header) == 0) return false;
  rm_log_checksum(c.big_endian, header, 8, sum);
  rm_log_checksum(c.big_endian, data, c.page_size, sum);
  return sum[0] == rm_big32(header + 16) && sum[1] == rm_big32(header + 20);
}

uint32_t native32(const volatile uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, const_cast<const uint8_t *>(p), 4);
  return v;
}

// The frames that the index knows of and no checkpoint took in yet, read in
// their order: each under the log's salts, and their running checksum, begun
// from the frame before them, ends where the index says the log's last frame
// ends (the checksum SQLite computed as it wrote it). So a frame written over,
// moved, or cut away anywhere among them is found, whatever its own bytes
// say. Without an index, the log's own chain from its header is all there is.
bool scan_frames(check &c) {
  uint32_t first = 1, last = 0, sum[2] = {0, 0}, end[2] = {0, 0};
  bool anchored = false;
  if (c.wal_index) {
    const volatile uint8_t *index = c.wal_index;
    bool read = false;
    for (int tries = 0; tries < 1000 && !read; ++tries) {
      uint8_t one[48], two[48];
      std::memcpy(one, const_cast<const uint8_t *>(index), 48);
      std::memcpy(two, const_cast<const uint8_t *>(index) + 48, 48);
      if (std::memcmp(one, two, 48) != 0 || one[12] != 1) continue;
      read = true;
      last = native32(one + 16);
      std::memcpy(end, one + 24, 8);
      first = std::min(native32(index + 96), last) + 1;
      anchored = std::memcmp(one + 32, c.salts, 8) == 0;
      if (!anchored) return false;  // another log's salts
    }
    // An index that a writer keeps writing meanwhile: no verdict on the
    // log; the checkpoint is tried again.
    if (!read) {
      c.out_of_memory = true;  // a failure of no fault of the log
      return false;
    }
  }
  const int64_t frame = FRAME_HEADER + c.page_size;
  std::vector<uint8_t> bytes(static_cast<size_t>(frame));
  if (first == 1) {
    uint8_t header[LOG_HEADER];
    if (!read_real(c.log, header, sizeof header, 0)) return false;
    sum[0] = rm_big32(header + 24);
    sum[1] = rm_big32(header + 28);
  } else {
    if (!read_real(c.log, bytes.data(), FRAME_HEADER, LOG_HEADER + (first - 2) * frame) ||
        std::memcmp(bytes.data() + 8, c.salts, 8) != 0)
      return false;
    sum[0] = rm_big32(bytes.data() + 16);
    sum[1] = rm_big32(bytes.data() + 20);
  }
  c.page_of.clear();
  for (uint32_t k = first; anchored ? k <= last : true; ++k) {
    if (!read_real(c.log, bytes.data(), static_cast<int>(frame), LOG_HEADER + (k - 1) * frame)) {
      if (anchored) return false;
      break;
    }
    const uint8_t *h = bytes.data();
    uint32_t next[2] = {sum[0], sum[1]};
    rm_log_checksum(c.big_endian, h, 8, next);
    rm_log_checksum(c.big_endian, h + FRAME_HEADER, c.page_size, next);
    if (std::memcmp(h + 8, c.salts, 8) != 0 || rm_big32(h) == 0 || next[0] != rm_big32(h + 16) ||
        next[1] != rm_big32(h + 20)) {
      if (anchored) return false;
      break;
    }
    sum[0] = next[0], sum[1] = next[1];
    c.page_of.push_back(rm_big32(h));
    if (!anchored) last = k;
  }
  if (anchored && (sum[0] != end[0] || sum[1] != end[1])) return false;
  c.first = first;
  c.last = last;
  c.scanned = true;
  return true;
}

// Whether the page read at `offset` is that of a frame the scan found whole,
// and the page it is to be.
bool scanned_frame(const check &c, int64_t offset) {
  const int64_t frame = FRAME_HEADER + c.page_size;
  const int64_t k = (offset - LOG_HEADER - FRAME_HEADER) / frame + 1;
  return k >= c.first && k <= c.last;
}

// Every frame read is read again and checked again, and the whole run of
// frames not taken in before is scanned again.
bool frames_still_own(check &c) {
  std::vector<uint8_t> page(c.page_size);
  for (const int64_t offset : c.frames)
    if (!read_real(c.log, page.data(), static_cast<int>(c.page_size), offset) ||
        !own_frame(c, c.log, page.data(), offset))
      return false;
  const uint32_t first = c.first, last = c.last;
  if (!scan_frames(c)) return false;
  // The frames read still lie among those scanned: none was cut away.
  return c.first <= first && c.last >= last;
}

// An unnamed temporary file in the temporary folder (TMPDIR, else /tmp), or -1.
int keep_file() {
  const char *folder = std::getenv("TMPDIR");
  int fd = open(folder && *folder ? folder : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && folder && *folder) fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  return fd;
}

// Puts the database's pages back as they were before the checkpoint.
bool undo(check &c) {
  if (c.undone || !c.database) return true;
  c.undone = true;
  bool ok = true;
  std::vector<uint8_t> bytes;
  int64_t at = 0;
  for (const auto &[offset, n] : c.pages) {
    bytes.resize(static_cast<size_t>(n));
    ok = ok && c.kept >= 0 && pread(c.kept, bytes.data(), bytes.size(), at) == n &&
         c.database->pMethods->xWrite(c.database, bytes.data(), n, offset) == SQLITE_OK;
    at += n;
  }
  if (c.size_before >= 0)
    ok = ok && c.database->pMethods->xTruncate(c.database, c.size_before) == SQLITE_OK;
  return c.database->pMethods->xSync(c.database, SQLITE_SYNC_NORMAL) == SQLITE_OK && ok;
}

void fail(check &c, const char *why) {
  if (!c.failed) c.why = why;
  c.failed = true;
}

int shim_close(sqlite3_file *f) {
  sqlite3_file *r = real_of(f);
  const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
}

int shim_read_unguarded(sqlite3_file *f, void *buffer, int n, sqlite3_int64 offset) {
  sqlite3_file *r = real_of(f);
  const int rc = r->pMethods->xRead(r, buffer, n, offset);
  check *c = active;
  if (!c || reinterpret_cast<shim_file *>(f)->kind != LOG_FILE || offset < LOG_HEADER) return rc;
  // A page of a frame: read by the checkpoint, for the database.
  if (!know_log(*c, r)) {
    fail(*c, "the log's header is not a log's (it was written over while the file was open)");
    return SQLITE_IOERR_READ;
  }
  if (!page_of_frame(*c, n, offset)) return rc;
  if (!c->scanned && !scan_frames(*c)) {
    fail(*c,
         "the log does not hold the frames its index knows of (it was written over while the "
         "file was open)");
    return SQLITE_IOERR_READ;
  }
  if (rc != SQLITE_OK || !scanned_frame(*c, offset) ||
      !own_frame(*c, r, static_cast<const uint8_t *>(buffer), offset)) {
    fail(*c,
         "the log holds frames that are not its own at the place of those the checkpoint "
         "copies (it was written over while the file was open)");
    return SQLITE_IOERR_READ;
  }
  c->frames.push_back(offset);
  return rc;
}

int shim_write_unguarded(sqlite3_file *f, const void *buffer, int n, sqlite3_int64 offset) {
  sqlite3_file *r = real_of(f);
  check *c = active;
  if (c && reinterpret_cast<shim_file *>(f)->kind == DATABASE_FILE) {
    if (c->failed) return SQLITE_IOERR_WRITE;
    // The page written is the page of the frame read last.
    if (!c->frames.empty() && c->page_size && n == static_cast<int>(c->page_size)) {
      const int64_t frame = FRAME_HEADER + c->page_size;
      const int64_t k = (c->frames.back() - LOG_HEADER - FRAME_HEADER) / frame + 1;
      if (k >= c->first && k <= c->last &&
          c->page_of[static_cast<size_t>(k - c->first)] != offset / c->page_size + 1) {
        fail(*c,
             "a frame of the log is not where its index has it (it was written over while "
             "the file was open)");
        return SQLITE_IOERR_WRITE;
      }
    }
    c->database = r;
    if (c->written.insert(offset).second) {
      sqlite3_int64 size = 0;
      if (c->size_before < 0 && r->pMethods->xFileSize(r, &size) == SQLITE_OK)
        c->size_before = size;
      if (offset < c->size_before) {
        const int old = static_cast<int>(std::min<int64_t>(n, c->size_before - offset));
        std::vector<uint8_t> bytes(static_cast<size_t>(old));
        c->pages.reserve(c->pages.size() + 1);
        if (c->kept < 0) c->kept = keep_file();
        if (c->kept < 0 || !read_real(r, bytes.data(), old, offset) ||
            pwrite(c->kept, bytes.data(), bytes.size(), c->kept_size) != old) {
          // No room to keep them (a full temporary folder, no descriptor):
          // no fault of the log; the checkpoint is tried again.
          fail(*c, "the pages the checkpoint would write over could not be kept first");
          c->out_of_memory = true;
          return SQLITE_IOERR_WRITE;
        }
        c->kept_size += old;
        c->pages.push_back({offset, old});
      }
    }
  }
  return r->pMethods->xWrite(r, buffer, n, offset);
}

int shim_truncate(sqlite3_file *f, sqlite3_int64 size) {
  sqlite3_file *r = real_of(f);
  check *c = active;
  if (c && reinterpret_cast<shim_file *>(f)->kind == DATABASE_FILE && c->size_before < 0) {
    sqlite3_int64 before = 0;
    if (r->pMethods->xFileSize(r, &before) == SQLITE_OK) c->size_before = before;
  }
  return r->pMethods->xTruncate(r, size);
}

int shim_sync_unguarded(sqlite3_file *f, int flags) {
  sqlite3_file *r = real_of(f);
  check *c = active;
  // The checkpoint syncs the database before it records what it took in:
  // the last moment to find that the log it read was written over.
  if (c && reinterpret_cast<shim_file *>(f)->kind == DATABASE_FILE && c->database) {
    if (c->failed && c->out_of_memory)
      return SQLITE_IOERR_FSYNC;  // tried again; what it wrote stays
    if (c->failed || (c->known && !frames_still_own(*c))) {
      fail(*c, "the log was written over while the checkpoint copied it");
      if (!c->out_of_memory) undo(*c);
      return SQLITE_IOERR_FSYNC;
    }
  }
  return r->pMethods->xSync(r, flags);
}

// The checks allocate: memory that runs out fails the checkpoint's call
// (and so the checkpoint), never the process.
template <typename F>
int guarded(F &&call) {
  try {
    return call();
  } catch (...) {
    if (active) {
      fail(*active, "memory ran out while the checkpoint was checked");
      active->out_of_memory = true;
    }
    return SQLITE_IOERR_NOMEM;
  }
}
int shim_read(sqlite3_file *f, void *buffer, int n, sqlite3_int64 offset) {
  return guarded([&] { return shim_read_unguarded(f, buffer, n, offset); });
}
int shim_write(sqlite3_file *f, const void *buffer, int n, sqlite3_int64 offset) {
  return guarded([&] { return shim_write_unguarded(f, buffer, n, offset); });
}
int shim_sync(sqlite3_file *f, int flags) {
  return guarded([&] { return shim_sync_unguarded(f, flags); });
}

int shim_file_size(sqlite3_file *f, sqlite3_int64 *size) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xFileSize(r, size);
}
int shim_lock(sqlite3_file *f, int level) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xLock(r, level);
}
int shim_unlock(sqlite3_file *f, int level) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xUnlock(r, level);
}
int shim_check_reserved(sqlite3_file *f, int *out) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xCheckReservedLock(r, out);
}
int shim_file_control(sqlite3_file *f, int op, void *arg) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xFileControl(r, op, arg);
}
int shim_sector_size(sqlite3_file *f) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xSectorSize(r);
}
int shim_device(sqlite3_file *f) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xDeviceCharacteristics(r);
}
int shim_shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **p) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xShmMap(r, region, size, extend, p);
}
int shim_shm_lock(sqlite3_file *f, int offset, int n, int flags) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void shim_shm_barrier(sqlite3_file *f) {
  sqlite3_file *r = real_of(f);
  r->pMethods->xShmBarrier(r);
}
int shim_shm_unmap(sqlite3_file *f, int remove) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xShmUnmap(r, remove);
}
int shim_fetch(sqlite3_file *f, sqlite3_int64 offset, int n, void **p) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xFetch(r, offset, n, p);
}
int shim_unfetch(sqlite3_file *f, sqlite3_int64 offset, void *p) {
  sqlite3_file *r = real_of(f);
  return r->pMethods->xUnfetch(r, offset, p);
}

int shim_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags) {
  auto *s = reinterpret_cast<shim_file *>(f);
  s->real = reinterpret_cast<sqlite3_file *>(s + 1);
  s->kind = flags & SQLITE_OPEN_MAIN_DB ? DATABASE_FILE
            : flags & SQLITE_OPEN_WAL   ? LOG_FILE
                                        : OTHER_FILE;
  s->real->pMethods = nullptr;
  const int rc = real_vfs->xOpen(real_vfs, name, s->real, flags, out_flags);
  f->pMethods = s->real->pMethods ? &shim_io : nullptr;
  if (s->real->pMethods) shim_io.iVersion = std::min(s->real->pMethods->iVersion, 3);
  return rc;
}

int shim_delete(sqlite3_vfs *, const char *name, int sync) {
  return real_vfs->xDelete(real_vfs, name, sync);
}
int shim_access(sqlite3_vfs *, const char *name, int flags, int *out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int shim_full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void *shim_dl_open(sqlite3_vfs *, const char *name) {
  return real_vfs->xDlOpen(real_vfs, name);
}
void shim_dl_error(sqlite3_vfs *, int n, char *out) {
  real_vfs->xDlError(real_vfs, n, out);
}
void (*shim_dl_sym(sqlite3_vfs *, void *handle, const char *symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void shim_dl_close(sqlite3_vfs *, void *handle) {
  real_vfs->xDlClose(real_vfs, handle);
}
int shim_randomness(sqlite3_vfs *, int n, char *out) {
  return real_vfs->xRandomness(real_vfs, n, out);
}
int shim_sleep(sqlite3_vfs *, int microseconds) {
  return real_vfs->xSleep(real_vfs, microseconds);
}
int shim_current_time(sqlite3_vfs *, double *out) {
  return real_vfs->xCurrentTime(real_vfs, out);
}
int shim_last_error(sqlite3_vfs *, int n, char *out) {
  return real_vfs->xGetLastError(real_vfs, n, out);
}
int shim_current_time64(sqlite3_vfs *, sqlite3_int64 *out) {
  return real_vfs->xCurrentTimeInt64(real_vfs, out);
}
int shim_set_system_call(sqlite3_vfs *, const char *name, sqlite3_syscall_ptr call) {
  return real_vfs->xSetSystemCall(real_vfs, name, call);
}
sqlite3_syscall_ptr shim_get_system_call(sqlite3_vfs *, const char *name) {
  return real_vfs->xGetSystemCall(real_vfs, name);
}
const char *shim_next_system_call(sqlite3_vfs *, const char *name) {
  return real_vfs->xNextSystemCall(real_vfs, name);
}

}  // namespace

void rm_frame_check_install() {
  // A static's first use, not std::call_once: no system call but the ones
  // SQLite makes (a failed futex would end the process).
  static const bool installed = [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    if (!real_vfs || real_vfs->iVersion < 3) return false;
    shim_io = sqlite3_io_methods{3,
                                 shim_close,
                                 shim_read,
                                 shim_write,
                                 shim_truncate,
                                 shim_sync,
                                 shim_file_size,
                                 shim_lock,
                                 shim_unlock,
                                 shim_check_reserved,
                                 shim_file_control,
                                 shim_sector_size,
                                 shim_device,
                                 shim_shm_map,
                                 shim_shm_lock,
                                 shim_shm_barrier,
                                 shim_shm_unmap,
                                 shim_fetch,
                                 shim_unfetch};
    shim_vfs = *real_vfs;
    shim_vfs.szOsFile = static_cast<int>(sizeof(shim_file)) + real_vfs->szOsFile;
    shim_vfs.zName = "vantrel-frame-check";
    shim_vfs.pNext = nullptr;
    shim_vfs.pAppData = nullptr;
    shim_vfs.xOpen = shim_open;
    shim_vfs.xDelete = shim_delete;
    shim_vfs.xAccess = shim_access;
    shim_vfs.xFullPathname = shim_full_pathname;
    shim_vfs.xDlOpen = shim_dl_open;
    shim_vfs.xDlError = shim_dl_error;
    shim_vfs.xDlSym = shim_dl_sym;
    shim_vfs.xDlClose = shim_dl_close;
    shim_vfs.xRandomness = shim_randomness;
    shim_vfs.xSleep = shim_sleep;
    shim_vfs.xCurrentTime = shim_current_time;
    shim_vfs.xGetLastError = shim_last_error;
    shim_vfs.xCurrentTimeInt64 = shim_current_time64;
    shim_vfs.xSetSystemCall = shim_set_system_call;
    shim_vfs.xGetSystemCall = shim_get_system_call;
    shim_vfs.xNextSystemCall = shim_next_system_call;
    return sqlite3_vfs_register(&shim_vfs, 1) == SQLITE_OK;
  }();
  (void)installed;
}

int rm_checked_checkpoint(sqlite3 *db, int mode, int *log_pages, int *copied_pages,
                          const volatile unsigned char *wal_index, std::string *why) {
  check c;  // allocates nothing until a frame is read
  c.wal_index = wal_index;
  active = &c;
  int rc = sqlite3_wal_checkpoint_v2(db, "main", mode, log_pages, copied_pages);
  // The pages written are put back when a read of the log failed its check
  // (SQLite stopped there, before its sync).
  // What a checkpoint that ran out of memory (or room) wrote is what the
  // log's own frames hold: it stays, and the log still covers it.
  if (c.failed && !c.undone && !c.out_of_memory) {
    bool put_back = false;
    try {
      put_back = undo(c);
    } catch (...) {
    }
    c.not_put_back = !put_back;
  }
  active = nullptr;
  if (c.failed) {
    // Memory that ran out is no damage of the log: the checkpoint is tried again.
    if (c.out_of_memory && !c.not_put_back) return SQLITE_NOMEM;
    if (why) {
      try {
        *why = c.why;
        if (c.not_put_back) *why += "; the file's pages could not all be put back";
      } catch (...) {
      }
    }
    return SQLITE_CORRUPT;
  }
  return rc;
}

rm_checked_scope::rm_checked_scope(const volatile unsigned char *wal_index)
    : check_(new (std::nothrow) check) {
  if (!check_) return;  // no memory for the checks: SQLite's close takes nothing in unchecked
  check_->wal_index = wal_index;
  active = check_;
}

rm_checked_scope::~rm_checked_scope() {
  if (!check_) return;
  if (check_->failed && !check_->undone && !check_->out_of_memory) {
    try {
      undo(*check_);
    } catch (...) {
    }
  }
  active = nullptr;
  delete check_;
}

bool rm_checked_scope::ready() const {
  return check_ != nullptr;
}

bool rm_checked_scope::failed() const {
  return check_ && check_->failed && (!check_->out_of_memory || check_->not_put_back);
}
