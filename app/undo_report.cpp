#include "app/undo_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "app/account_file.h"
#include "app/kept_report.h"
#include "app/report.h"
#include "app/run_record.h"
#include "app/undo_common.h"
#include "app/undo_runs.h"
#include "app/undo_scratch.h"
#include "datafile/datafile.h"
#include "fatal/fatal.h"
#include "recman/recman.h"

namespace {

constexpr size_t DAMAGED_SHOWN = 10;    // damaged lines named one by one
constexpr size_t LONGEST_LINE = 16384;  // far beyond any line vtrel writes
constexpr const char *OVERLONG = "it is longer than any line vtrel writes (not a report?)";
constexpr size_t CREDITS = offsetof(user_account, credits);

// The report's change lines, and what the walk found for each: of the last
// account whose columns read as the line's, what deciding needs.
const char *const LINES =
    "CREATE TABLE line(number INTEGER PRIMARY KEY, columns BLOB NOT NULL, terminal INTEGER,"
    " before INTEGER, after INTEGER, accounts INTEGER DEFAULT 0, last_seen INTEGER DEFAULT 0,"
    " position INTEGER, balance INTEGER, odd INTEGER, set_by INTEGER, set_from INTEGER,"
    " twin INTEGER DEFAULT 0, verdict INTEGER DEFAULT 2, of_run INTEGER)";

enum verdict : int { PUT_BACK, ALREADY, LEFT_ALONE };
enum odd_record : int { WHOLE, CUT, SHORT };

// --- reading the report -------------------------------------------------------------

struct reading {
  kept_report report;
  size_t damaged = 0;  // every damaged line, of which report.damaged holds the first
  time_t written = 0;  // when the report was last written
};

const char *open_next_step(int error) {
  switch (error) {
    case ENOENT:
      return "; give the file that vtrel's report went to (vtrel +100 sysop > REPORT), or undo "
             "the last run from the record bbsusr.dat keeps (vtrel-undo --last)";
    case EACCES:
      return "; check the permissions of the report and of its folder";
    default:
      return "";
  }
}

class report_reader {
 public:
  report_reader(reading *r, scratch &db)
      : r_(r),
        insert_(db.db(),
                "INSERT INTO line(number, columns, terminal, before, after) VALUES (?1, ?2, ?3, "
                "?4, ?5)") {}

  // One whole line, without its line feed.
  void line(const char *text, size_t length) {
    const size_t damaged_before = r_->report.damaged.size();
    kept_report_take(&r_->report, text, length, 0);
    for (const kept_line &l : r_->report.lines) {
      if (l.kind != KEPT_CHANGE) continue;
      insert_.reset();
      insert_.bind(1, l.number)
          .bind(2, std::string_view(text + l.columns_at, l.columns_length))
          .bind(3, l.for_terminal)
          .bind(4, l.before)
          .bind(5, l.after)
          .run();
    }
    r_->report.lines.clear();
    if (r_->report.damaged.size() > damaged_before) note_damage();
  }
  // A line too long for any report: damaged, and not read.
  void overlong() {
    ++r_->report.whole_lines;
    r_->report.damaged.push_back({r_->report.whole_lines, OVERLONG});
    note_damage();
  }

 private:
  reading *r_;
  scratch_statement insert_;
  void note_damage() {
    ++r_->damaged;
    if (r_->report.damaged.size() > DAMAGED_SHOWN) r_->report.damaged.pop_back();
  }
};

// Reads the report at `path` into *r, its change lines into `db`; false after
// saying why it cannot be read.
bool read_report(const char *path, const std::string &name, scratch &db, reading *r) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    say("vtrel-undo: %s: cannot open the report: %s%s\n", name.c_str(), std::strerror(error),
        open_next_step(error));
    return false;
  }
  struct stat report, output;
  bool read_all = fstat(fd, &report) == 0;
  if (read_all && (S_ISDIR(report.st_mode) || S_ISCHR(report.st_mode) || S_ISBLK(report.st_mode))) {
    say("vtrel-undo: %s: a %s, not a report; give the file that vtrel's report went to\n",
        name.c_str(), S_ISDIR(report.st_mode) ? "folder" : "device");
    ::close(fd);
    return false;
  }
  if (read_all && fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode) &&
      output.st_dev == report.st_dev && output.st_ino == report.st_ino) {
    say("vtrel-undo: %s: standard output is the report itself; write the undo's report to "
        "another file (vtrel-undo REPORT > undo.txt)%s\n",
        name.c_str(),
        report.st_size == 0 ? ". The shell's > emptied the report before vtrel-undo started: "
                              "undo a copy of it, if one is kept, or undo the run from the record "
                              "bbsusr.dat keeps (vtrel-undo --list)"
                            : "");
    ::close(fd);
    return false;
  }
  r->written = read_all ? report.st_mtime : 0;
  report_reader lines(r, db);
  std::string carry;  // the line read so far
  bool skipping = false, first = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      say("vtrel-undo: %s: cannot read the report: %s\n", name.c_str(), std::strerror(error));
      read_all = false;
      break;
    }
    if (n == 0) break;
    if (first) {
      first = false;
      if (const char *why = kept_report_encoding(buffer, static_cast<size_t>(n))) {
        say("vtrel-undo: %s: not as vtrel writes a report: %s; nothing was undone\n", name.c_str(),
            why);
        ::close(fd);
        return false;
      }
    }
    const char *p = buffer, *end = buffer + n;
    while (p < end) {
      const char *feed =
          static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char *stop = feed ? feed : end;
      if (!skipping) carry.append(p, static_cast<size_t>(stop - p));
      if (!skipping && carry.size() > LONGEST_LINE) {
        skipping = true;
        carry.clear();
      }
      if (feed) {
        const size_t length = carry.size();
        if (skipping)
          lines.overlong();
        else
          lines.line(carry.data(), length);
        skipping = false;
        carry.clear();
      }
      p = feed ? feed + 1 : end;
    }
  }
  ::close(fd);
  r->report.partial_last = !carry.empty() || skipping;
  return read_all;
}

const char *locale_name() {
  for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char *value = std::getenv(variable);
    if (value && value[0]) return value;
  }
  return "C";
}

int refuse_damaged(const reading &r, const std::string &name) {
  for (const kept_damage &d : r.report.damaged)
    say("vtrel-undo: %s, line %u: not as vtrel writes it: %s\n", name.c_str(), d.number, d.reason);
  if (r.damaged > DAMAGED_SHOWN)
    say("vtrel-undo: %s: and %zu more %s not as vtrel writes them\n", name.c_str(),
        r.damaged - DAMAGED_SHOWN, plural(r.damaged - DAMAGED_SHOWN, "line", "lines"));
  say("vtrel-undo: %s: nothing was undone, since a line that is not as vtrel wrote it could "
      "undo the wrong account. Put each line back as vtrel wrote it, or delete it (its account "
      "is then left as it is), and run vtrel-undo again.\n",
      name.c_str());
  if (r.report.short_damage)
    say("vtrel-undo: a line shorter than the columns is often the end of the line before it, "
        "wrapped by a mail program or an editor: join the two.\n");
  if (r.report.foreign_damage)
    say("vtrel-undo: a report written for a terminal is read in the locale's character set "
        "(now %s): run vtrel-undo in the locale the report was written in.\n",
        shown_name(locale_name()).c_str());
  return FAILED;
}

// --- matching the report's lines to the accounts --------------------------------------

// The account's columns in both forms, the second empty when they are the same.
struct account_columns {
  char stored[REPORT_LINE_BYTES], terminal[REPORT_LINE_BYTES];
  std::string_view as_stored, for_terminal;
  explicit account_columns(const user_account &a) {
    const report_account view = account_report_view(a);
    as_stored = {stored, report_columns(stored, REPORT_AS_STORED, view)};
    for_terminal = {terminal, report_columns(terminal, REPORT_FOR_TERMINAL, view)};
    if (for_terminal == as_stored) for_terminal = {};
  }
  bool read_as(std::string_view columns) const {
    return columns == as_stored || (!for_terminal.empty() && columns == for_terminal);
  }
};

// What the kept runs say of the report: for each run that could be the
// report's, how many of its lines the run's changes agree with, and how many
// accounts hold a change of the run that another balance than the line's.
struct vote {
  uint64_t agree = 0, disagree = 0;
};

int32_t balance_with(const user_account &account, const rm_change &c, const std::string &bytes) {
  user_account a = account;
  std::memcpy(reinterpret_cast<char *>(&a) + c.offset, bytes.data(), bytes.size());
  return account_credits(a);
}

bool of_the_balance(const rm_change &c) {
  return c.offset == CREDITS && c.before.size() == sizeof(user_account{}.credits);
}

class matcher {
 public:
  matcher(scratch &db, std::map<int64_t, vote> &votes)
      : votes_(votes),
        find_(db.db(), "SELECT number, before, after, last_seen FROM line WHERE columns = ?1"),
        note_(db.db(),
              "UPDATE line SET accounts = accounts + 1, last_seen = ?2, position = ?3, "
              "balance = ?4, odd = ?5, set_by = ?6, set_from = ?7 WHERE number = ?1") {}

  // Walks every account of the current file, as vtrel does.
  void walk() {
    account_visit v;
    uint32_t count = 0;
    if (!account_walk_first(&v)) return;
    do {
      ++count;
      const account_columns columns(v.account);
      found_.clear();
      collect(columns.as_stored);
      collect(columns.for_terminal);
      if (!found_.empty()) note(v, count);
    } while (account_walk_next(&v));
  }

 private:
  struct found_line {
    int64_t number, before, after, last_seen;
  };
  std::map<int64_t, vote> &votes_;
  scratch_statement find_, note_;
  std::vector<found_line> found_;
  rm_record_changes changes_;

  void collect(std::string_view columns) {
    if (columns.empty()) return;
    find_.reset();
    find_.bind(1, columns);
    while (find_.step()) {
      const found_line f{find_.integer(0), find_.integer(1), find_.integer(2), find_.integer(3)};
      bool seen = false;
      for (const found_line &g : found_) seen = seen || g.number == f.number;
      if (!seen) found_.push_back(f);
    }
  }

  void note(const account_visit &v, uint32_t count) {
    if (const int status = rm_changes_of_current(current_file->pos_block, 0, &changes_))
      fatal_error("BTRIEVE RUN-RECORD ERROR %d ON FILE \"%s\"", status, ACCOUNT_FILE_NAME);
    // Who set the balance, when the newest change stands and belongs to a
    // run that cannot be the report's.
    int64_t set_by = 0, set_from = 0;
    if (changes_.standing >= 0) {
      const rm_change &c = changes_.changes[static_cast<size_t>(changes_.standing)];
      if (of_the_balance(c) && !votes_.count(c.run)) {
        set_by = c.run;
        set_from = balance_with(v.account, c, c.before);
      }
    }
    // A run's change agrees with a line when it is the line's change and
    // the account stands at it, or at the line's old balance (undone since);
    // the line's change at the line's new balance that does not stand is
    // another change's balance, and so is a change of the run that is not
    // the line's. An account at neither balance changed since: it says
    // nothing of which run the report is of.
    const int32_t balance = account_credits(v.account);
    for (const found_line &f : found_) {
      for (auto &[run, tally] : votes_) {
        bool holds = false, agrees = false;
        for (const rm_change &c : changes_.changes) {
          if (c.run != run || !of_the_balance(c)) continue;
          holds = true;
          const bool same = balance_with(v.account, c, c.before) == f.before &&
                            balance_with(v.account, c, c.after) == f.after;
          if (same && (c.stands || balance == f.before)) agrees = true;
          if (same && !c.stands && balance != f.before && balance != f.after) holds = false;
        }
        if (agrees)
          ++tally.agree;
        else if (holds)
          ++tally.disagree;
      }
      if (f.last_seen == count) continue;
      note_.reset();
      note_.bind(1, f.number)
          .bind(2, count)
          .bind(3, v.position)
          .bind(4, account_credits(v.account))
          .bind(5, v.cut            ? CUT
                   : v.short_record ? SHORT
                                    : WHOLE);
      if (set_by) note_.bind(6, set_by).bind(7, set_from);
      note_.run();
    }
  }
};

// The kept run the report is of: of the runs whose summary is the report's
// first line (every run, without one), the one whose changes agree with the
// most lines and disagree with none; null when there is none, or two agree
// alike.
const rm_run_info *report_run(const std::vector<rm_run_info> &runs,
                              const std::map<int64_t, vote> &votes) {
  const rm_run_info *best = nullptr;
  uint64_t most = 0;
  bool tie = false;
  for (const rm_run_info &r : runs) {
    const auto v = votes.find(r.id);
    if (v == votes.end() || v->second.disagree || !v->second.agree) continue;
    if (v->second.agree > most) {
      best = &r;
      most = v->second.agree;
      tie = false;
    } else if (v->second.agree == most) {
      tie = true;
    }
  }
  return tie ? nullptr : best;
}

// Two lines that name one account: both are left alone.
void find_twins(scratch &db) {
  db.exec(
      "CREATE INDEX IF NOT EXISTS line_position ON line(position);"
      "UPDATE line SET twin = (SELECT min(o.number) FROM line AS o WHERE o.accounts = 1 AND "
      "o.position = line.position AND o.number <> line.number) WHERE accounts = 1 AND "
      "position IN (SELECT position FROM line WHERE accounts = 1 GROUP BY position HAVING "
      "count(*) > 1)");
}

const char *const LONGER = "its stored record is longer than 338 bytes, which is never rewritten";
const char *const SHORTER = "its stored record is shorter than 338 bytes, which is never rewritten";

struct tally {
  size_t changes = 0, planned = 0, put_back = 0, already = 0, left_alone = 0, other_run = 0;
};

// What to do with each change line, from what the walk found; the accounts
// left alone are named.
void decide(scratch &db, const std::string &name, const std::vector<rm_run_info> &runs, tally *t) {
  scratch_statement lines(
      db.db(),
      "SELECT number, columns, terminal, before, after, accounts, balance, odd, twin, "
      "set_by, set_from FROM line ORDER BY number");
  scratch_statement mark(db.db(), "UPDATE line SET verdict = ?2 WHERE number = ?1");
  char why[REPORT_LINE_BYTES];
  while (lines.step()) {
    ++t->changes;
    const int64_t number = lines.integer(0), before = lines.integer(3), after = lines.integer(4),
                  accounts = lines.integer(5), balance = lines.integer(6), odd = lines.integer(7),
                  twin = lines.integer(8), set_by = lines.integer(9);
    verdict v = LEFT_ALONE;
    why[0] = 0;
    if (accounts == 0)
      std::snprintf(why, sizeof why,
                    "no account of bbsusr.dat has this id and class (deleted, renamed or given "
                    "another class since the run)");
    else if (accounts > 1)
      std::snprintf(why, sizeof why,
                    "%lld accounts of bbsusr.dat read as this line (ids that begin alike beyond "
                    "the 30 columns a line shows, or control characters shown as ?), and "
                    "vtrel-undo does not guess which",
                    static_cast<long long>(accounts));
    else if (twin)
      std::snprintf(why, sizeof why, "line %lld names the same account",
                    static_cast<long long>(twin));
    else if (odd != WHOLE)
      std::snprintf(why, sizeof why, "%s", odd == CUT ? LONGER : SHORTER);
    else if (balance == before)
      v = ALREADY;
    else if (balance != after)
      std::snprintf(why, sizeof why,
                    "its balance is %lld, neither %lld (before the run) nor %lld (after it): it "
                    "changed since",
                    static_cast<long long>(balance), static_cast<long long>(before),
                    static_cast<long long>(after));
    else if (set_by && lines.integer(10) == before) {
      // The run record names the change that set this balance: the very
      // change of this line, made by another run of this file.
      std::string by = "run " + std::to_string(set_by);
      for (const rm_run_info &r : runs)
        if (r.id == set_by) by += " (" + run_command(r) + ")";
      std::snprintf(why, sizeof why,
                    "the run record of bbsusr.dat shows that %s, not the report's run, made this "
                    "change from %lld to %lld",
                    by.c_str(), static_cast<long long>(before), static_cast<long long>(after));
      ++t->other_run;
    } else {
      v = PUT_BACK;
    }
    if (v == ALREADY) ++t->already;
    if (v == PUT_BACK) ++t->planned;
    if (v == LEFT_ALONE) {
      ++t->left_alone;
      say_line_left_alone(name + ", line " + std::to_string(number), lines.blob(1),
                          lines.integer(2) != 0, why);
    }
    mark.reset();
    mark.bind(1, number).bind(2, v).run();
  }
}

// Puts back each account so decided, read and checked again first: another
// program may have changed it meanwhile.
void put_back(scratch &db, const std::string &name, report_form form, tally *t) {
  scratch_statement lines(db.db(),
                          "SELECT number, columns, terminal, before, after, position FROM line "
                          "WHERE verdict = 0 ORDER BY number");
  char why[REPORT_LINE_BYTES];
  while (lines.step()) {
    const int64_t number = lines.integer(0), before = lines.integer(3), after = lines.integer(4);
    const std::string_view columns = lines.blob(1);
    const bool terminal = lines.integer(2) != 0;
    account_visit v;
    why[0] = 0;
    if (!account_read_at(static_cast<int32_t>(lines.integer(5)), &v)) {
      std::snprintf(why, sizeof why, "it was deleted while vtrel-undo ran");
    } else {
      const int32_t balance = account_credits(v.account);
      if (!account_columns(v.account).read_as(columns))
        std::snprintf(why, sizeof why, "its id or class changed while vtrel-undo ran");
      else if (v.cut || v.short_record)
        std::snprintf(why, sizeof why, "%s", v.cut ? LONGER : SHORTER);
      else if (balance == before)
        ++t->already;
      else if (balance != after)
        std::snprintf(why, sizeof why, "its balance changed to %ld while vtrel-undo ran",
                      static_cast<long>(balance));
      else {
        account_rewrite(&v, static_cast<int32_t>(before), form);
        ++t->put_back;
      }
    }
    if (why[0]) {
      ++t->left_alone;
      say_line_left_alone(name + ", line " + std::to_string(number), columns, terminal, why);
    }
  }
}

// Whether every line that would be put back is this file's: false when the
// run record covers the time the report was written and holds none of its
// runs' (a kept run has its summary, or its changes agree with a line).
bool of_another_file(const reading &r, const std::vector<rm_run_info> &runs,
                     const std::map<int64_t, vote> &votes) {
  if (runs.empty() || !r.report.has_summary || r.written <= runs.back().began) return false;
  for (const rm_run_info &run : runs)
    if (run_summary(run) == r.report.summary.substr(0, r.report.summary.find_last_not_of(' ') + 1))
      return false;
  for (const auto &[run, v] : votes)
    if (v.agree) return false;
  return true;
}

int undo(const char *path, const std::string &name) {
  scratch db(LINES);
  reading r;
  if (!read_report(path, name, db, &r)) return FAILED;
  if (r.damaged) return refuse_damaged(r, name);
  if (r.report.whole_lines == 0) {
    say("vtrel-undo: %s: not one whole line: no report of vtrel, or the report of a run that "
        "stopped before its summary line, which changed nothing; nothing to undo\n",
        name.c_str());
    return FAILED;
  }
  if (r.report.partial_last)
    say("vtrel-undo: %s, line %u: not whole (the run stopped while writing it), so its account "
        "was not changed: nothing to undo there\n",
        name.c_str(), r.report.whole_lines + 1);
  db.exec("COMMIT; CREATE INDEX line_columns ON line(columns); BEGIN");
  scratch_statement count(db.db(), "SELECT count(*) FROM line");
  count.step();
  const int64_t changes = count.integer(0);
  count.reset();
  const std::string piece = "Report=" + name;
  if (r.report.list || changes == 0) {
    begin_undo_report(piece, "No account was changed.");
    report_sync();
    say(r.report.list ? "vtrel-undo: %s: the report of a list (vtrel LIST), which changes "
                        "nothing: nothing to undo\n"
                      : "vtrel-undo: %s: the run changed no account: nothing to undo\n",
        name.c_str());
    return message_failed ? FAILED : UNDONE;
  }
  if (!account_file_here()) return FAILED;
  begin_undo_report(piece, "No account after its last whole line was changed.");
  datafile *file = df_open(ACCOUNT_FILE_NAME, USER_ACCOUNT_LENGTH);
  df_select(file);
  std::vector<rm_run_info> runs;
  if (const int status = rm_read_runs(file->pos_block, &runs))
    fatal_error("BTRIEVE RUN-RECORD ERROR %d ON FILE \"%s\"", status, ACCOUNT_FILE_NAME);
  // The runs that could be the report's: those whose summary is its first line.
  std::map<int64_t, vote> votes;
  const std::string summary =
      r.report.summary.substr(0, r.report.summary.find_last_not_of(' ') + 1);
  for (const rm_run_info &run : runs)
    if (run.recorded && (!r.report.has_summary || run_summary(run) == summary)) votes[run.id];
  matcher(db, votes).walk();
  if (const rm_run_info *run = report_run(runs, votes)) {
    return undo_kept_run(*run, name, &db);
  }
  scratch_statement any(db.db(), "SELECT 1 FROM line WHERE accounts > 0 LIMIT 1");
  if (!any.step()) {
    char folder[PATH_MAX];
    if (!getcwd(folder, sizeof folder)) std::strcpy(folder, ".");
    say("vtrel-undo: %s: none of the %lld %s it names as changed is in bbsusr.dat here (%s): is it "
        "the report of another account file? Run vtrel-undo in the folder of the file the run "
        "changed.\n",
        name.c_str(), static_cast<long long>(changes), plural(changes, "account", "accounts"),
        shown_name(folder).c_str());
    df_close(file);
    return SOME_LEFT_ALONE;
  }
  any.reset();
  find_twins(db);
  tally t;
  decide(db, name, runs, &t);
  // Every account left alone is named before anything changes, or nothing does.
  if (message_failed) return FAILED;
  if (t.planned && of_another_file(r, runs, votes)) {
    say("vtrel-undo: %s: the run record of bbsusr.dat holds every run since %s, before the report "
        "was written, and none of them is the report's: it is the report of another file (a copy "
        "of this folder?); nothing was undone. Run vtrel-undo in the folder of the file the run "
        "changed, or see vtrel-undo --list for the runs of this one.\n",
        name.c_str(), run_time(runs.back().began).c_str());
    df_close(file);
    return FAILED;
  }
  if (t.other_run && !t.planned) {
    say("vtrel-undo: %s: the run record of bbsusr.dat shows that each balance the report would "
        "put back was set by another change: it is the report of another file (a copy of this "
        "folder?); nothing was undone\n",
        name.c_str());
    df_close(file);
    return FAILED;
  }
  // The report's run, when the file kept no record of its changes, is the
  // newest such run with its summary: the undo is noted as its undo.
  int64_t undone = 0;
  for (const rm_run_info &run : runs)
    if (!undone && !run.recorded && r.report.has_summary && run_summary(run) == summary)
      undone = run.id;
  std::string problem;
  if (!run_record_declare("vtrel-undo", undone, &problem)) {
    say("vtrel-undo: %s; nothing was undone\n", problem.c_str());
    df_close(file);
    return FAILED;
  }
  const report_form form = report_form_for_output();
  put_back(db, name, form, &t);
  return finish_undo(name, t.put_back, t.already, t.left_alone);
}

}  // namespace

int undo_report(const char *path, const std::string &name) {
  try {
    return undo(path, name);
  } catch (const scratch_failed &e) {
    say("vtrel-undo: %s: %s\n", name.c_str(), scratch_failure_words(e).c_str());
    return FAILED;
  }
}
