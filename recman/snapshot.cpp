#include "recman/snapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "recman/companions.h"
#include "recman/connection.h"
#include "recman/identity.h"
#include "recman/log_identity.h"
#include "recman/schema.h"
#include "recman/sql.h"
#include "recman/status.h"
#include "recman/transaction.h"
#include "recman/upkeep.h"
#include "support/files.h"

uint32_t rm_wal_mark::commits() const {
  uint32_t n;
  std::memcpy(&n, bytes + 8, 4);
  return n;
}

uint32_t rm_wal_mark::frames() const {
  uint32_t n;
  std::memcpy(&n, bytes + 16, 4);
  return n;
}

bool rm_read_wal_mark(const rm_connection &c, rm_wal_mark *mark) {
  if (!c.wal_index) return false;
  // As SQLite reads it: the first copy, a barrier, the second copy; a writer
  // writes them in the other order, so equal copies are a whole header.
  uint8_t second[48];
  std::memcpy(mark->bytes, const_cast<const uint8_t *>(c.wal_index), 48);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(second, const_cast<const uint8_t *>(c.wal_index) + 48, 48);
  return mark->bytes[12] == 1 && std::memcmp(mark->bytes, second, 48) == 0;
}

void rm_end_snapshot(rm_connection &c) {
  if (!c.snapshot) return;
  c.snapshot = false;
  // A read that cannot be committed (it never fails but for a lost
  // connection) is rolled back, so that the next begins afresh.
  if (!sqlite3_get_autocommit(c.db) && !c.commit.try_run()) c.rollback.try_run();
}
