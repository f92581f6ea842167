// mkaccounts: writes user account records of 338 bytes in the sequential
// format that "rmutil load" reads, for tests and benchmarks: ids and classes
// as the bytes given (code page 437, controls and all), and the host's own
// bytes filled. An operator's list becomes an account file through
// vtrel-accounts instead.
//
//   mkaccounts FILE     accounts from lines "user id<TAB>class<TAB>credits"
//   mkaccounts --count N [--seed S]   N made-up accounts
//
// The host's own bytes of each record (everything but the three fields) are
// filled with a pattern derived from the user id, so that a test can tell
// whether they survived a rewrite.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "account/account.h"

namespace {

void emit(const std::string &id, const std::string &cls, long credits) {
  user_account a{};
  unsigned pattern = 2166136261u;
  for (char c : id) pattern = (pattern ^ static_cast<unsigned char>(c)) * 16777619u;
  uint8_t *bytes = reinterpret_cast<uint8_t *>(&a);
  for (size_t i = 0; i < sizeof a; ++i) {
    pattern = pattern * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(pattern >> 16);
  }
  std::memset(a.user_id, 0, sizeof a.user_id);
  std::memcpy(a.user_id, id.data(), id.size() < 255 ? id.size() : 255);
  // The first 30 bytes after the id's end stay zero, so the 30-byte key is
  // the id alone.
  std::memset(a.user_class, 0, sizeof a.user_class);
  std::memcpy(a.user_class, cls.data(), cls.size() < 23 ? cls.size() : 23);
  account_set_credits(a, static_cast<int32_t>(credits));
  std::printf("%u,", USER_ACCOUNT_LENGTH);
  std::fwrite(&a, 1, sizeof a, stdout);
  std::fputs("\r\n", stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--count") == 0) {
    const long count = std::strtol(argv[2], nullptr, 10);
    unsigned seed = argc >= 5 && std::strcmp(argv[3], "--seed") == 0
                        ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10))
                        : 1u;
    static const char *const classes[] = {"USER", "SYSOP", "GUEST", "PREMIUM", "TRIAL"};
    for (long i = 0; i < count; ++i) {
      seed = seed * 1103515245u + 12345u;
      char id[32];
      std::snprintf(id, sizeof id, "user%08ld", i);
      emit(id, classes[(seed >> 16) % 5], static_cast<long>((seed >> 8) % 100000) - 1000);
    }
    std::fputc(0x1A, stdout);
    return 0;
  }
  static const char usage[] = "usage: mkaccounts FILE | mkaccounts --count N [--seed S]\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    return std::fputs(usage, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
  if (argc != 2) {
    std::fputs(usage, stderr);
    return 1;
  }
  std::FILE *in = std::strcmp(argv[1], "-") == 0 ? stdin : std::fopen(argv[1], "r");
  if (!in) {
    std::perror(argv[1]);
    return 2;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, in)) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty() || text[0] == '#') continue;
    const size_t a = text.find('\t'), b = text.find('\t', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      std::fprintf(stderr, "mkaccounts: bad line: %s\n", text.c_str());
      return 2;
    }
    emit(text.substr(0, a), text.substr(a + 1, b - a - 1),
         std::strtol(text.c_str() + b + 1, nullptr, 10));
  }
  std::fputc(0x1A, stdout);
  return 0;
}
