#include "recman/upkeep.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "recman/connection.h"
#include "recman/fork.h"
#include "recman/frame_check.h"
#include "recman/identity.h"
#include "recman/log_identity.h"
#include "recman/schema.h"
#include "recman/snapshot.h"
#include "recman/sql.h"
#include "recman/terminal_stop.h"
#include "recman/transaction.h"

struct rm_upkeep_file {
  sqlite3 *checkpointer = nullptr;
  int file_fd = -1;  // a descriptor of the database file, for syncing it and the checkpoint guard
  rm_upkeep_log log{};
  std::atomic<int> log_pages{0};           // pages in the log after the last commit
  std::atomic<int> checkpointed_pages{0};  // log pages at the last checkpoint
  std::atomic<uint64_t> commits{0};        // of the request connection
  std::atomic<uint64_t> taken_in{0};       // commits taken into the file whole
  std::atomic<bool> restart_wanted{false};
  std::atomic<bool> log_full{false};  // a writer waits for room in the log
  // The seal before a passive checkpoint, made by the request thread's next
  // commit: SEAL_WANTED (by the thread) -> SEAL_TAKING (a commit carries it,
  // the checkpoint guard held) -> SEAL_MADE (committed: the thread
  // checkpoints, then lets go of the guard); back to SEAL_NONE when no
  // commit came in time or it failed.
  std::atomic<int> seal{0};
  std::atomic<bool> slow_writers{false};
  // The read held at the seal the request thread made (log_identity.h): the
  // thread's passive checkpoint after it copies nothing past it.
  sqlite3 *pin = nullptr;
  std::atomic<bool> pinned{false};
  std::atomic<bool> detaching{false};  // rm_upkeep_detach waits for the thread
  bool busy = false;                   // the thread is checkpointing it; under `guard`
  bool inherited = false;              // a copy made by fork: its connection is the parent's
  std::chrono::steady_clock::time_point retry_at{};  // after a checkpoint that could not run
};

namespace {

using clock_type = std::chrono::steady_clock;

enum seal_state { SEAL_NONE, SEAL_WANTED, SEAL_TAKING, SEAL_MADE };
constexpr int SEAL_WAIT_MS = 20;  // how long a checkpoint waits for a commit to carry its seal

constexpr int STOP_POLL_MS = 50;     // the thread's longest wait between two looks at its work
constexpr int STOP_WAIT_MS = 10000;  // the longest a stop waits for the thread

// The thread's state. It is never destroyed, so that files closed by static
// destructors at exit still find it.
struct upkeep_state {
  std::mutex request_lock;
  // While set, requests wait before they take the request lock, so that the
  // thread gets it between two of them.
  std::atomic<bool> pause_requests{false};
  std::mutex pause_guard;
  std::condition_variable resume;
  std::mutex guard;  // the fields below
  std::condition_variable wake, done;
  std::vector<rm_upkeep_file *> files;
  std::atomic<bool> running{false};  // the thread was started
  // A stop of the process from the terminal (Ctrl-Z) asks the thread to end
  // the snapshots before it goes on, and waits a moment for it to have done so.
  std::atomic<bool> stop_wanted{false}, stop_ready{false};
  // The process is about to stop (or stopped): the thread starts no
  // checkpoint, since a stopped process must hold no lock of a file.
  std::atomic<bool> process_stopping{false};
  pthread_t worker{};
  bool stopping = false;
  // While set, the thread starts no checkpoint, and gives up a restart it is
  // preparing: a fork waits for it to be out of SQLite.
  std::atomic<bool> forking{false};
  std::atomic<void (*)(bool)> idle_hook{nullptr};  // set by requests, run by the thread
};
alignas(upkeep_state) unsigned char state_storage[sizeof(upkeep_state)];
upkeep_state &state = *new (state_storage) upkeep_state;  // allocates nothing before main

int log_hook(void *arg, sqlite3 *, const char *, int pages) {
  auto *f = static_cast<rm_upkeep_file *>(arg);
  f->commits.fetch_add(1, std::memory_order_relaxed);
  f->log_pages.store(pages, std::memory_order_relaxed);
  if (pages < f->checkpointed_pages.load(std::memory_order_relaxed))
    f->checkpointed_pages.store(0, std::memory_order_relaxed);  // the log was restarted
  else if (pages - f->checkpointed_pages.load(std::memory_order_relaxed) >= RM_PASSIVE_PAGES)
    state.wake.notify_one();
  return SQLITE_OK;
}

// A busy handler that gives up after `RM_RESTART_WAIT_MS`: a restart must
// never hold writers off for long.
int restart_busy(void *, int count) {
  if (count >= RM_RESTART_WAIT_MS) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

bool needs_checkpoint(const rm_upkeep_file *f) {
  return (f->log_full.load(std::memory_order_relaxed) ||
          f->log_pages.load(std::memory_order_relaxed) -
                  f->checkpointed_pages.load(std::memory_order_relaxed) >=
              RM_PASSIVE_PAGES) &&
         clock_type::now() >= f->retry_at;
}

// Runs the manager's idle hook, if no request is under way.
void run_idle_hook(bool all) {
  void (*const hook)(bool) = state.idle_hook.load();
  if (!hook || !state.request_lock.try_lock()) return;
  hook(all);
  state.request_lock.unlock();
}

// Holds this process's requests off: the next one waits before it begins,
// and the one under way (if any) ends; then the request lock is this
// thread's. False, and nothing held, when the file is being detached (by a
// request that waits for this thread).
bool hold_requests(const rm_upkeep_file *f) {
  state.pause_requests.store(true);
  while (!state.request_lock.try_lock()) {
    if (f->detaching.load() || state.forking.load() || state.process_stopping.load()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

void release_requests() {
  {
    const std::lock_guard<std::mutex> lock(state.pause_guard);
    state.pause_requests.store(false);
  }
  state.resume.notify_all();
}

// Whether the log may be taken in: not when it was written over while the
// file was open (companions.h), which a checkpoint would copy into the file.
// REQUIRES: the file's write lock held, so that no restart of the log is
// under way.
bool log_usable(const rm_upkeep_log &log) {
  if (log.state->load() == LOG_INTACT) log.state->store(rm_companions_intact(*log.hold));
  return log.state->load() != LOG_OVERWRITTEN;
}

// A sealed checkpoint (log_identity.h) in `mode`; false when it could not run
// (another checkpoint, a writer that holds the file for itself, or a log
// that must not be taken in).
// This process's requests are held off for the seal's commit (a moment),
// unless they are already (`requests_held`): its own writers then never
// contend with the seal for the write lock.
bool sealed(rm_upkeep_file *f, int mode, int *log, int *copied, bool requests_held) {
  if (f->log.state->load() == LOG_OVERWRITTEN) return false;
  std::function<bool()> hold;
  std::function<void()> release;
  if (!requests_held) {
    hold = [f] { return hold_requests(f); };
    release = [] {
      state.request_lock.unlock();
      release_requests();
    };
  }
  const int rc = rm_sealed_checkpoint(
      f->checkpointer, f->file_fd, f->log.stamped, f->log.hold->wal_index, mode, RM_RESTART_WAIT_MS,
      [f] { return log_usable(f->log); }, log, copied, hold, release);
  if (rc == SQLITE_CORRUPT) f->log.state->store(LOG_OVERWRITTEN);  // nothing of it taken in
  if (!requests_held && rc == SQLITE_BUSY) release_requests();     // a hold given up
  return rc == SQLITE_OK;
}

// A passive checkpoint, sealed by the next commit of this process's requests
// when one comes within SEAL_WAIT_MS (no write of its own, and no pause of
// the requests), else by a seal of its own. A writer that waits for room in
// a full log does so inside its request, with the request lock held and no
// transaction open: the seal then goes ahead without holding the requests
// off, which would wait for that writer to give up (85).
bool passive(rm_upkeep_file *f, int *log, int *copied) {
  if (f->log.stamped) {
    f->seal.store(SEAL_WANTED);
    for (int waited = 0; waited < SEAL_WAIT_MS && f->seal.load() != SEAL_MADE; ++waited) {
      if (f->seal.load() == SEAL_NONE) break;  // a commit could not carry it
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int expected = SEAL_WANTED;
    if (!f->seal.compare_exchange_strong(expected, SEAL_NONE)) {
      while (f->seal.load() == SEAL_TAKING)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (f->seal.load() == SEAL_MADE) {
        // Only with the read held at the seal: else what came after the seal
        // would go into the file with it (another commit came between).
        int rc = SQLITE_BUSY;
        if (f->pinned.exchange(false)) {
          rc = rm_checked_checkpoint(f->checkpointer, SQLITE_CHECKPOINT_PASSIVE, log, copied,
                                     f->log.hold->wal_index);
          rm_unpin_log(f->pin);
        }
        if (rc == SQLITE_CORRUPT) f->log.state->store(LOG_OVERWRITTEN);
        rm_release_checkpoint_guard(f->file_fd);
        f->seal.store(SEAL_NONE);
        return rc == SQLITE_OK;
      }
    }
  }
  return sealed(f, SQLITE_CHECKPOINT_PASSIVE, log, copied, f->log_full.load());
}

// Writes the restarted log's first frame: a commit that gives the file its
// new generation (log_identity.h).
void start_log(rm_upkeep_file *f) {
  if (!f->log.stamped ||
      sqlite3_exec(f->checkpointer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return;
  try {
    rm_stamp_commit(f->checkpointer, f->log.hold->wal_index, false);
    if (sqlite3_exec(f->checkpointer, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return;
  } catch (const rm_error &) {
  }
  sqlite3_exec(f->checkpointer, "ROLLBACK", nullptr, nullptr, nullptr);
}

void checkpoint(rm_upkeep_file *f) {
  int log = 0, copied = 0;
  const int pages = f->log_pages.load(std::memory_order_relaxed);
  const uint64_t commits = f->commits.load(std::memory_order_relaxed);
  if (!passive(f, &log, &copied)) {
    f->retry_at = clock_type::now() + std::chrono::milliseconds(50);
    return;
  }
  if (copied >= log) f->taken_in.store(commits, std::memory_order_relaxed);
  f->checkpointed_pages.store(pages, std::memory_order_relaxed);
  // Passive checkpoints that readers keep from the log's end leave the
  // database unsynced. Its copied pages start out to the disk now, without
  // waiting for them, so that no later sync has many to wait for.
  sync_file_range(f->file_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (log < RM_RESTART_PAGES) return;
  // The restart holds writers off while it copies what the log holds beyond
  // the last checkpoint and syncs it all. So first sync the database beside
  // the requests; then, with this process's writers slowed so that little
  // comes in, copy and sync what came meanwhile; then, between two requests
  // of this process and with its snapshots ended, so that none of its writers
  // or readers is in the way, restart, and write the restarted log's first
  // frame (whose header is synced) before the requests go on.
  // (A sync that fails here only leaves more for the restart's own sync,
  // which SQLite checks.)
  fdatasync(f->file_fd);
  f->slow_writers.store(true);
  if (passive(f, &log, &copied)) fdatasync(f->file_fd);
  if (hold_requests(f)) {
    f->restart_wanted.store(true);
    if (void (*const hook)(bool) = state.idle_hook.load()) hook(false);
    if (sealed(f, SQLITE_CHECKPOINT_RESTART, &log, &copied, true)) {
      start_log(f);
      f->log_full.store(false);
    }
    f->restart_wanted.store(false);
    state.request_lock.unlock();
  }
  release_requests();
  f->slow_writers.store(false);
  if (f->log_full.load()) f->retry_at = clock_type::now() + std::chrono::milliseconds(20);
}

void work() {
  std::unique_lock<std::mutex> lock(state.guard);
  auto idle_at = clock_type::now();
  while (!state.stopping) {
    state.wake.wait_for(lock, std::chrono::milliseconds(STOP_POLL_MS));
    if (state.stop_wanted.exchange(false)) {
      lock.unlock();
      run_idle_hook(true);
      lock.lock();
      state.stop_ready.store(true);
    }
    for (;;) {
      const auto f = std::find_if(state.files.begin(), state.files.end(), needs_checkpoint);
      if (f == state.files.end() || state.stopping || state.forking.load() ||
          state.process_stopping.load())
        break;
      rm_upkeep_file *file = *f;
      file->busy = true;
      lock.unlock();
      checkpoint(file);
      lock.lock();
      file->busy = false;
      state.done.notify_all();
    }
    if (clock_type::now() - idle_at >= std::chrono::milliseconds(250)) {
      lock.unlock();
      run_idle_hook(false);
      lock.lock();
      idle_at = clock_type::now();
    }
  }
}

void stop() {
  {
    const std::lock_guard<std::mutex> lock(state.guard);
    state.stopping = true;
    if (!state.running) return;
  }
  state.wake.notify_one();
  pthread_join(state.worker, nullptr);
  const std::lock_guard<std::mutex> lock(state.guard);
  state.running = false;
}

bool any_busy() {
  return std::any_of(state.files.begin(), state.files.end(),
                     [](const rm_upkeep_file *f) { return f->busy; });
}

void *run_worker(void *) {
  work();
  return nullptr;
}

// Starts the thread if it is not running; false when it cannot be started
// (no memory, or the process may start no more threads).
// REQUIRES: state.guard held.
bool start_locked() {
  if (state.running) return true;
  if (state.stopping) return false;
  static const bool hooks = [] {
    rm_fork_watch_upkeep();
    std::atexit(stop);
    rm_watch_terminal_stops();
    return true;
  }();
  (void)hooks;
  // A small stack: checkpoints need little, and a process under an address
  // space limit must not lose the room of a default 8 MiB one.
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, RM_UPKEEP_STACK_BYTES);
  // A stop from the terminal goes to another thread, which waits for this
  // one: the thread starts with it blocked.
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  pthread_sigmask(SIG_BLOCK, &stop, &before);
  state.running = pthread_create(&state.worker, &attributes, run_worker, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  return state.running;
}

}  // namespace

// Before the process stops: the thread ends the snapshots and the caller's
// transactions, between two of its checkpoints (never while it is inside
// SQLite, where it may hold the file's locks), and starts no checkpoint until
// the process goes on. Waits for it up to STOP_WAIT_MS (a checkpoint under way
// ends within moments; a thread that never answers does not keep the process
// from stopping). Without a thread, the idle hook runs here, with the request
// lock held, unless `in_handler` (a signal handler takes no lock).
// Async-signal-safe when `in_handler`.
void rm_upkeep_hold_for_stop(bool in_handler) {
  if (!in_handler && !state.running.load()) {
    if (void (*const hook)(bool) = state.idle_hook.load()) {
      const std::lock_guard<std::mutex> lock(state.request_lock);
      hook(true);
    }
  }
  state.process_stopping.store(true);
  if (!state.running.load()) return;
  state.stop_ready.store(false);
  state.stop_wanted.store(true);
  for (int waited = 0; waited < STOP_WAIT_MS && !state.stop_ready.load(); ++waited) {
    const timespec millisecond{0, 1000000};
    nanosleep(&millisecond, nullptr);
  }
}

void rm_upkeep_resume_after_stop() {
  state.process_stopping.store(false);
}

// Across fork (fork.cpp calls these), the child keeps no thread. The fork waits until no request
// is under way and the thread is out of SQLite, with both locks taken, so
// that the child's copy of every connection is between two calls and neither
// lock is copied held. The child starts the thread anew when it needs it; the
// parent's checkpoint connections are closed with the files they serve (see
// rm_upkeep_detach).
void rm_upkeep_before_fork() {
  state.forking.store(true);
  state.request_lock.lock();
  std::unique_lock<std::mutex> lock(state.guard);
  state.done.wait(lock, [] { return !any_busy(); });
  lock.release();
}
void rm_upkeep_after_fork_in_parent() {
  state.guard.unlock();
  state.request_lock.unlock();
  state.forking.store(false);
}
void rm_upkeep_after_fork_in_child() {
  // The condition variables may count the parent's threads among their
  // waiters, and the pause's mutex may have been held by one of them: the
  // child, which has none of those threads, starts them anew.
  new (&state.wake) std::condition_variable;
  new (&state.done) std::condition_variable;
  new (&state.resume) std::condition_variable;
  new (&state.pause_guard) std::mutex;
  state.pause_requests.store(false);
  state.running = false;
  state.stopping = false;
  state.forking.store(false);
  for (rm_upkeep_file *f : state.files) f->inherited = true;
  state.files.clear();
  state.guard.unlock();
  state.request_lock.unlock();
}

std::mutex &rm_request_lock() {
  if (state.pause_requests.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(state.pause_guard);
    state.resume.wait(lock, [] { return !state.pause_requests.load(); });
  }
  return state.request_lock;
}

bool rm_upkeep_start(void (*hook)(bool)) {
  const std::lock_guard<std::mutex> lock(state.guard);
  state.idle_hook.store(hook);
  return start_locked();
}

rm_upkeep_file *rm_upkeep_attach(sqlite3 *db, const std::string &uri, int file_fd,
                                 const rm_upkeep_log &log) {
  sqlite3 *checkpointer = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &checkpointer,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(checkpointer);
    return nullptr;
  }
  sqlite3_db_config(checkpointer, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(checkpointer, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(checkpointer, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  // Its checkpoints are the thread's, sealed; the request connection's last
  // close makes the last one.
  sqlite3_db_config(checkpointer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_autocheckpoint(checkpointer, 0);
  sqlite3_busy_handler(checkpointer, restart_busy, nullptr);
  // Its seals are commits like the requests' (synchronous NORMAL): a sync of
  // the log for each would hold the requests off for as long; the checkpoint
  // that follows syncs the log anyway.
  sqlite3_exec(checkpointer, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  // A connection finds the file in write-ahead-log mode with its first read;
  // until then a checkpoint of it does nothing.
  if (sqlite3_exec(checkpointer, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(checkpointer);
    return nullptr;
  }
  auto *f = new (std::nothrow) rm_upkeep_file;
  if (f) {
    f->checkpointer = checkpointer;
    f->pin = rm_open_pin(checkpointer);
    f->file_fd = file_fd;
    f->log = log;
    // A log left beside the file is taken in as soon as the thread looks.
    if (const volatile uint8_t *index = log.hold->wal_index) {
      uint32_t frames = 0, backfilled = 0;
      std::memcpy(&frames, const_cast<const uint8_t *>(index) + 16, 4);
      std::memcpy(&backfilled, const_cast<const uint8_t *>(index) + 96, 4);
      f->log_pages.store(static_cast<int>(frames));
      f->checkpointed_pages.store(static_cast<int>(std::min(backfilled, frames)));
    }
  }
  {
    const std::lock_guard<std::mutex> lock(state.guard);
    bool listed = false;
    if (f) {
      try {
        state.files.push_back(f);
        listed = true;
      } catch (const std::bad_alloc &) {
      }
    }
    if (!listed || !start_locked()) {
      if (listed) state.files.pop_back();
      if (f) sqlite3_close(f->pin);
      delete f;
      sqlite3_close(checkpointer);
      return nullptr;
    }
  }
  rm_upkeep_watch(f, db);
  state.wake.notify_one();
  return f;
}

void rm_upkeep_watch(rm_upkeep_file *file, sqlite3 *db) {
  if (file) sqlite3_wal_hook(db, log_hook, file);
}

void rm_upkeep_detach(rm_upkeep_file *file, sqlite3 *db) {
  if (!file) return;
  if (db) sqlite3_wal_hook(db, nullptr, nullptr);
  if (file->inherited) {
    // A child's copy of the parent's checkpoint connection, idle since the
    // fork: closed without a checkpoint, which is the parent's to make.
    sqlite3_close(file->pin);
    sqlite3_close(file->checkpointer);
    delete file;
    return;
  }
  file->detaching.store(true);
  {
    std::unique_lock<std::mutex> lock(state.guard);
    state.done.wait(lock, [&] { return !file->busy; });
    std::erase(state.files, file);
  }
  sqlite3_close(file->pin);
  sqlite3_close(file->checkpointer);
  delete file;
}

void rm_upkeep_inline(sqlite3 *db, int file_fd, const rm_upkeep_log &log) {
  const volatile uint8_t *index = log.hold->wal_index;
  uint32_t frames = RM_INLINE_CHECKPOINT_PAGES, backfilled = 0;
  if (index) {
    std::memcpy(&frames, const_cast<const uint8_t *>(index) + 16, 4);
    std::memcpy(&backfilled, const_cast<const uint8_t *>(index) + 96, 4);
  }
  if (frames - std::min(backfilled, frames) < static_cast<uint32_t>(RM_INLINE_CHECKPOINT_PAGES))
    return;
  rm_sealed_checkpoint(
      db, file_fd, log.stamped, index, SQLITE_CHECKPOINT_PASSIVE, RM_RESTART_WAIT_MS,
      [&log] { return log_usable(log); }, nullptr, nullptr);
}

void rm_upkeep_pace_writer(const rm_upkeep_file *file) {
  if (file && file->slow_writers.load(std::memory_order_relaxed))
    std::this_thread::sleep_for(std::chrono::microseconds(RM_RESTART_PACE_US));
}

bool rm_upkeep_take_seal(rm_upkeep_file *file) {
  int expected = SEAL_WANTED;
  if (!file || !file->seal.compare_exchange_strong(expected, SEAL_TAKING)) return false;
  if (rm_take_checkpoint_guard(file->file_fd, 0)) return true;
  file->seal.store(SEAL_NONE);  // another process checkpoints: the thread tries later
  return false;
}

void rm_upkeep_sealed(rm_upkeep_file *file, bool committed) {
  if (!committed) rm_release_checkpoint_guard(file->file_fd);
  // The read held at the seal, taken here, before this thread commits again;
  // the log hook has just noted where the seal's commit ended the log.
  if (committed)
    file->pinned.store(rm_pin_log(file->pin, file->log.hold->wal_index,
                                  static_cast<uint32_t>(file->log_pages.load())));
  file->seal.store(committed ? SEAL_MADE : SEAL_NONE);
}

void rm_upkeep_log_full(rm_upkeep_file *file) {
  if (!file || file->log_full.exchange(true)) return;
  state.wake.notify_one();
}

uint64_t rm_upkeep_changes_not_taken_in(const rm_upkeep_file *file) {
  if (!file) return 0;
  const uint64_t commits = file->commits.load(), taken = file->taken_in.load();
  return commits > taken ? commits - taken : 0;
}

bool rm_upkeep_restart_wanted(const rm_upkeep_file *file) {
  return file && file->restart_wanted.load(std::memory_order_relaxed);
}
