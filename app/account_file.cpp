#include "app/account_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datafile/datafile.h"
#include "datafile/record_call.h"
#include "recman/operations.h"
#include "recman/status.h"

namespace {

constexpr uint16_t GET_FIRST_KEY_ONLY = RM_OP_GET_FIRST + RM_OP_KEY_ONLY;
constexpr uint16_t GET_NEXT_KEY_ONLY = RM_OP_GET_NEXT + RM_OP_KEY_ONLY;

// The account whose change line is out while its rewrite has not returned.
// A failed rewrite ends the program through exit (a fatal report), and the
// report then says, on a line of its own, that the account was not changed.
user_account unchanged;
bool change_pending = false;
report_form pending_form = REPORT_AS_STORED;

void note_failed_change() {
  if (!change_pending) return;
  change_pending = false;
  char line[REPORT_LINE_BYTES];
  const size_t length =
      report_note_line(line, pending_form, account_report_view(unchanged),
                       account_credits(unchanged), "not changed: its rewrite failed");
  // The program is ending already: a failure here has nothing left to stop.
  if (!report_gone()) (void)!std::fwrite(line, 1, length, stdout);
}

// What the last Get Direct read, into *v.
void note_read(account_visit *v, int32_t position) {
  v->position = position;
  v->cut = btr_repaired != 0;
  v->short_record = df_last_length() < USER_ACCOUNT_LENGTH;
}

// Reads the current record of the walk into *v.
void read_current(account_visit *v) {
  // A record shorter than 338 bytes leaves the rest of the buffer as it is:
  // clear it, so that nothing of the account before shows in its fields.
  std::memset(&v->account, 0, sizeof v->account);
  const int32_t position = df_absolute();
  df_get_absolute(&v->account, position, 0);
  note_read(v, position);
}

}  // namespace

report_account account_report_view(const user_account &a) {
  return {a.user_id, account_id_length(a), a.user_class, account_class_length(a)};
}

bool account_walk_first(account_visit *v) {
  if (!df_query(nullptr, 0, GET_FIRST_KEY_ONLY)) return false;
  read_current(v);
  return true;
}

bool account_walk_next(account_visit *v) {
  if (!df_query_np(GET_NEXT_KEY_ONLY)) return false;
  read_current(v);
  return true;
}

bool account_read_at(int32_t position, account_visit *v) {
  std::memset(&v->account, 0, sizeof v->account);
  if (!df_try_get_absolute(&v->account, position, 0)) {
    if (btr_status == RM_NO_RECORD_AT_POSITION) return false;
    df_fail("GET-ABSOLUTE");
  }
  note_read(v, position);
  return true;
}

void account_rewrite(account_visit *v, int32_t after, report_form form) {
  static const bool noted = std::atexit(note_failed_change) == 0;
  (void)noted;
  const int32_t before = account_credits(v->account);
  unchanged = v->account;
  pending_form = form;
  account_set_credits(v->account, after);
  char line[REPORT_LINE_BYTES];
  report_write(line,
               report_change_line(line, form, account_report_view(v->account), before, after));
  report_flush();
  change_pending = true;
  df_update(&v->account);
  change_pending = false;
}
