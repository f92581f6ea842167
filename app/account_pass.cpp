#include "app/account_pass.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "account/account.h"
#include "datafile/btrieve.h"
#include "datafile/datafile.h"
#include "fatal/fatal.h"

namespace {

constexpr uint16_t GET_FIRST_KEY_ONLY = 62;
constexpr uint16_t GET_NEXT_KEY_ONLY = 56;

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool selected(const run_settings &s, const user_account &a) {
  if (s.class_filter[0] == 0) return true;
  const size_t length = account_class_length(a);
  bool equal = true;
  size_t i = 0;
  for (; i < length && s.class_filter[i]; ++i)
    if (upper(a.user_class[i]) != upper(s.class_filter[i])) equal = false;
  equal = equal && i == length && s.class_filter[i] == 0;
  return equal != s.exclude_class;
}

// A stored field as report lines show it: its first `width` bytes, each
// control byte (below 20h, and 7Fh) as '?', so that a user's own id cannot
// move the operator's cursor or send the terminal commands. Bytes from 80h up
// are the host's code page 437 text and stay as they are.
void shown_text(char *out, const char *field, size_t length, size_t width) {
  if (length > width) length = width;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(field[i]);
    out[i] = c < 0x20 || c == 0x7F ? '?' : field[i];
  }
  out[length] = 0;
}

// The three columns: id in 30, class in 16, then the balance.
void print_columns(const user_account &a) {
  char id[31], cls[17];
  shown_text(id, a.user_id, account_id_length(a), 30);
  shown_text(cls, a.user_class, account_class_length(a), 16);
  std::printf("%-30s  %-16s  %ld", id, cls, static_cast<long>(account_credits(a)));
}

int32_t apply(const run_settings &s, int32_t credits) {
  const uint32_t balance = static_cast<uint32_t>(credits), amount = static_cast<uint32_t>(s.amount);
  switch (s.action) {
    case '+':
      return static_cast<int32_t>(balance + amount);
    case '-':
      return static_cast<int32_t>(balance - amount);
    case '=':
      return s.amount;
    default:
      return credits;
  }
}

// The account whose change line is out while its rewrite has not returned.
// A failed rewrite ends the program through exit (a fatal report), and the
// report then says, on a line of its own, that the account was not changed.
user_account unchanged;
bool change_pending = false;

void note_failed_change() {
  if (!change_pending) return;
  change_pending = false;
  print_columns(unchanged);
  std::fputs("  not changed: its rewrite failed\n", stdout);
}

}  // namespace

void run_account_pass(const run_settings &settings) {
  static const bool noted = std::atexit(note_failed_change) == 0;
  (void)noted;
  datafile *file = df_open(ACCOUNT_FILE_NAME, USER_ACCOUNT_LENGTH);
  df_select(file);
  if (!df_query(nullptr, 0, GET_FIRST_KEY_ONLY)) fatal_error("User account file is empty!");
  user_account account;
  do {
    // A record shorter than 338 bytes leaves the rest of the buffer as it is:
    // clear it, so that nothing of the account before shows in its fields.
    std::memset(&account, 0, sizeof account);
    df_get_absolute(&account, df_absolute(), 0);
    const bool cut = btr_repaired != 0;
    const bool short_record = df_last_length() < USER_ACCOUNT_LENGTH;
    // A change line is flushed before its rewrite, so that the report holds
    // every change made even when the program is killed; list lines change
    // nothing and go out as the stream buffers them.
    if (settings.list_only) {
      print_columns(account);
      std::fputs("\n", stdout);
      continue;
    }
    if (!selected(settings, account)) continue;
    print_columns(account);
    if (cut || short_record) {
      std::fputs(cut ? "  not changed: stored record is longer than 338 bytes\n"
                     : "  not changed: stored record is shorter than 338 bytes\n",
                 stdout);
      std::fflush(stdout);
      continue;
    }
    std::fputs(" -> ", stdout);
    unchanged = account;
    account_set_credits(account, apply(settings, account_credits(account)));
    std::printf("%ld\n", static_cast<long>(account_credits(account)));
    std::fflush(stdout);
    change_pending = true;
    df_update(&account);
    change_pending = false;
  } while (df_query_np(GET_NEXT_KEY_ONLY));
  df_close(file);
}
