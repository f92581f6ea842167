#include "app/account_pass.h"

#include <cstdlib>
#include <string>

#include "account/account.h"
#include "app/account_file.h"
#include "app/report.h"
#include "app/run_record.h"
#include "datafile/datafile.h"
#include "fatal/fatal.h"
#include "screen/screen.h"

namespace {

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

}  // namespace

void run_account_pass(const run_settings &settings) {
  // First, while errno still tells why the summary line failed, if it did.
  report_begin(settings.list_only ? "No account was changed."
                                  : "No account after its last whole line was changed.");
  const report_form form = report_form_for_output();
  // A change run keeps its record inside the file (app/run_record.h).
  std::string problem;
  if (!settings.list_only && !run_record_declare("vtrel", 0, &problem)) {
    scr_printf("%s.\n", problem.c_str());
    std::exit(1);
  }
  datafile *file = df_open(ACCOUNT_FILE_NAME, USER_ACCOUNT_LENGTH);
  df_select(file);
  account_visit v;
  if (!account_walk_first(&v)) fatal_error("User account file is empty!");
  char line[REPORT_LINE_BYTES];
  do {
    const int32_t balance = account_credits(v.account);
    // List lines change nothing and go out as the stream buffers them; a
    // change line is out before its rewrite (app/account_file.h).
    if (settings.list_only) {
      report_write(line, report_list_line(line, form, account_report_view(v.account), balance));
      continue;
    }
    if (!selected(settings, v.account)) continue;
    if (v.cut || v.short_record) {
      report_write(line, report_note_line(line, form, account_report_view(v.account), balance,
                                          v.cut ? "not changed: stored record is longer than 338 bytes"
                                                : "not changed: stored record is shorter than 338 bytes"));
      report_flush();
      continue;
    }
    account_rewrite(&v, apply(settings, balance), form);
  } while (account_walk_next(&v));
  // The pass is complete once its last lines are out, and on the disk.
  report_sync();
  df_close(file);
}
