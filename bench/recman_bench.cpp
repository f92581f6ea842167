// The record manager's per-record cycle against a bulk rewrite.
//
//   recman_bench N FOLDER
//
// Makes a file of N account records (338 bytes, key 0 a 30-byte
// case-insensitive zstring), then measures, each in a child process of its
// own so that its peak memory is its own:
//   cycle: Get Position, Get Direct, Update (balance + 1), Get Next over the
//          whole file, each request committed on its own, as vtrel +1 sends them;
//   bulk:  the same rewrite of every record done straight in SQLite, in one
//          transaction.
// Prints one line per measurement: name, records, seconds, peak kilobytes;
// after the cycle, a line "slow" with the slowest single request of the cycle
// (seconds), the largest size of the write-ahead log seen (kilobytes, looked
// at every 1000 records) and the number of requests that took over 50 ms.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "account/account.h"
#include "recman/client.h"
#include "recman/recman.h"

namespace {

void fail(const char *what, int status) {
  std::fprintf(stderr, "recman_bench: %s failed with status %d\n", what, status);
  std::exit(2);
}

void make_file(const std::string &name, long records) {
  uint8_t layout[32] = {};
  auto put16 = [](uint8_t *p, int v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  };
  put16(layout, USER_ACCOUNT_LENGTH);
  put16(layout + 2, 4096);
  put16(layout + 4, 1);
  put16(layout + 16, 1);
  put16(layout + 18, 30);
  put16(layout + 20, 0x0100 | 0x0400);
  layout[26] = 11;
  uint8_t block[128] = {};
  std::string key = name;
  uint16_t length = sizeof layout;
  if (int s = rm_call(14, block, layout, &length, key.data(), 0)) fail("create", s);
  if (int s = rm_call(0, block, nullptr, nullptr, key.data(), 0)) fail("open", s);
  if (int s = rm_call(19, nullptr, nullptr, nullptr, nullptr, 0)) fail("begin", s);
  user_account a{};
  for (long i = 0; i < records; ++i) {
    std::memset(&a, 0x5A, sizeof a);
    std::memset(a.user_id, 0, 64);
    std::snprintf(a.user_id, 30, "user%09ld", (i * 7919) % records);
    std::memset(a.user_class, 0, sizeof a.user_class);
    std::strcpy(a.user_class, "USER");
    account_set_credits(a, static_cast<int32_t>(i));
    length = USER_ACCOUNT_LENGTH;
    char k[256];
    if (int s = rm_call(2, block, &a, &length, k, 0)) fail("insert", s);
  }
  if (int s = rm_call(20, nullptr, nullptr, nullptr, nullptr, 0)) fail("end", s);
  rm_call(1, block, nullptr, nullptr, nullptr, 0);
}

void cycle(const std::string &name, long records) {
  uint8_t block[128] = {};
  std::string key = name;
  if (int s = rm_call(0, block, nullptr, nullptr, key.data(), 0)) fail("open", s);
  char k[256];
  user_account a{}, next{};
  double slowest = 0;
  long largest_log = 0, done = 0, over_50ms = 0;
  // One request, timed.
  auto call = [&](uint16_t op, void *data, uint16_t length) {
    const auto start = std::chrono::steady_clock::now();
    const int16_t s = rm_call(op, block, data, &length, op == 22 ? nullptr : k, 0);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    slowest = std::max(slowest, took);
    over_50ms += took > 0.050;
    return s;
  };
  int s = call(62, nullptr, USER_ACCOUNT_LENGTH);
  while (s == 0) {
    uint8_t position[4];
    if ((s = call(22, position, 4))) fail("get position", s);
    std::memcpy(&a, position, 4);
    if ((s = call(23, &a, USER_ACCOUNT_LENGTH))) fail("get direct", s);
    account_set_credits(a, account_credits(a) + 1);
    if ((s = call(3, &a, USER_ACCOUNT_LENGTH))) fail("update", s);
    s = call(6, &next, USER_ACCOUNT_LENGTH);
    if (++done % 1000 == 0) {
      struct stat info {};
      if (stat((name + "-wal").c_str(), &info) == 0)
        largest_log = std::max(largest_log, info.st_size);
    }
  }
  if (s != 9) fail("get next", s);
  rm_call(1, block, nullptr, nullptr, nullptr, 0);
  std::printf("%-6s %9ld %10.3f %10ld %6ld\n", "slow", records, slowest, largest_log / 1024,
              over_50ms);
  std::fflush(stdout);
}

void bulk(const std::string &name) {
  sqlite3 *db = nullptr;
  sqlite3_open(name.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *read = nullptr, *write = nullptr;
  sqlite3_prepare_v2(db, "SELECT position, data FROM rm_record ORDER BY position", -1, &read,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "UPDATE rm_record SET version = version + 1, data = ?1 WHERE position = ?2",
                     -1, &write, nullptr);
  user_account a{};
  while (sqlite3_step(read) == SQLITE_ROW) {
    std::memcpy(&a, sqlite3_column_blob(read, 1), sizeof a);
    account_set_credits(a, account_credits(a) + 1);
    sqlite3_bind_blob(write, 1, &a, sizeof a, SQLITE_STATIC);
    sqlite3_bind_int64(write, 2, sqlite3_column_int64(read, 0));
    if (sqlite3_step(write) != SQLITE_DONE) fail("bulk update", 2);
    sqlite3_reset(write);
  }
  sqlite3_finalize(read);
  sqlite3_finalize(write);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void measure(const char *what, long records, const std::function<void()> &work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    rm_install();
    work();
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(what, WEXITSTATUS(status));
  std::printf("%-6s %9ld %10.3f %10ld\n", what, records, seconds, usage.ru_maxrss);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fputs("usage: recman_bench RECORDS FOLDER\n", stderr);
    return 1;
  }
  const long records = std::atol(argv[1]);
  const std::string name = std::string(argv[2]) + "/bench.dat";
  rm_install();
  measure("make", records, [&] { make_file(name, records); });
  measure("cycle", records, [&] { cycle(name, records); });
  measure("bulk", records, [&] { bulk(name); });
  return 0;
}
