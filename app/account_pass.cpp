#include "app/account_pass.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "account/account.h"
#include "app/report.h"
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

report_account view(const user_account &a) {
  return {a.user_id, account_id_length(a), a.user_class, account_class_length(a)};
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
report_form form = REPORT_AS_STORED;

void note_failed_change() {
  if (!change_pending) return;
  change_pending = false;
  char line[REPORT_LINE_BYTES];
  const size_t length = report_note_line(line, form, view(unchanged), account_credits(unchanged),
                                         "not changed: its rewrite failed");
  // The program is ending already: a failure here has nothing left to stop.
  if (!report_gone()) (void)!std::fwrite(line, 1, length, stdout);
}

}  // namespace

void run_account_pass(const run_settings &settings) {
  static const bool noted = std::atexit(note_failed_change) == 0;
  (void)noted;
  // First, while errno still tells why the summary line failed, if it did.
  report_begin(settings.list_only ? "No account was changed."
                                  : "No account after its last whole line was changed.");
  form = report_form_for_output();
  datafile *file = df_open(ACCOUNT_FILE_NAME, USER_ACCOUNT_LENGTH);
  df_select(file);
  if (!df_query(nullptr, 0, GET_FIRST_KEY_ONLY)) fatal_error("User account file is empty!");
  user_account account;
  char line[REPORT_LINE_BYTES];
  do {
    // A record shorter than 338 bytes leaves the rest of the buffer as it is:
    // clear it, so that nothing of the account before shows in its fields.
    std::memset(&account, 0, sizeof account);
    df_get_absolute(&account, df_absolute(), 0);
    const bool cut = btr_repaired != 0;
    const bool short_record = df_last_length() < USER_ACCOUNT_LENGTH;
    const int32_t balance = account_credits(account);
    // A change line is out before its rewrite, so that the report holds
    // every change made even when the program is killed, and a report that
    // cannot be written stops the pass before the account changes; list
    // lines change nothing and go out as the stream buffers them.
    if (settings.list_only) {
      report_write(line, report_list_line(line, form, view(account), balance));
      continue;
    }
    if (!selected(settings, account)) continue;
    if (cut || short_record) {
      report_write(line, report_note_line(line, form, view(account), balance,
                                          cut ? "not changed: stored record is longer than 338 bytes"
                                              : "not changed: stored record is shorter than 338 bytes"));
      report_flush();
      continue;
    }
    unchanged = account;
    account_set_credits(account, apply(settings, balance));
    report_write(line,
                 report_change_line(line, form, view(account), balance, account_credits(account)));
    report_flush();
    change_pending = true;
    df_update(&account);
    change_pending = false;
  } while (df_query_np(GET_NEXT_KEY_ONLY));
  // The pass is complete once its last lines are out.
  report_flush();
  df_close(file);
}
