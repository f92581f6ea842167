/*
 * Undoes a run from the record that bbsusr.dat keeps of it, and lists the runs kept there. An undo
 * makes two passes: the first walks the accounts, sorts each change of the run by what it is to
 * the account now and holds the positions to restore; the second reads each held account again,
 * decides again and rewrites it. The list, the choice of the last run and the choice by number all
 * work from one vector of runs, newest first, and an undo is itself a run there that can be
 * undone. The passes work on the current file, so it must be opened and selected before
 * undo_kept_run is called. With a report's database at hand, its lines also name the accounts in
 * messages, and those without a recorded change are accounted for.
 */
#include "app/undo_runs.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "account/account.h"
#include "app/account_file.h"
#include "app/command_line.h"
#include "app/kept_report.h"
#include "app/report.h"
#include "app/run_record.h"
#include "app/undo_common.h"
#include "app/undo_scratch.h"
#include "datafile/datafile.h"
#include "fatal/fatal.h"
#include "recman/status.h"

namespace {

constexpr size_t CREDITS = offsetof(user_account, credits);
constexpr size_t CREDITS_LENGTH = sizeof(user_account{}.credits);

// Opens bbsusr.dat here, for reading only (a list) or for writing; null,
// after saying why, when there is none.
datafile *open_accounts(bool write) {
  if (!account_file_here()) return nullptr;
  // The mode has to be set before df_open, which takes no mode of its own.
  if (!write) df_set_open_mode(DF_OPEN_READ_ONLY);
  datafile *file = df_open(ACCOUNT_FILE_NAME, USER_ACCOUNT_LENGTH);
  // The walk and the calls that read a record's changes go through current_file, so opening alone
  // is not enough.
  df_select(file);
  return file;
}

bool read_runs(datafile *file, std::vector<rm_run_info> *runs) {
  const int status = rm_read_runs(file->pos_block, runs);
  if (status == 0) return true;
  say("vtrel-undo: %s: its record of runs cannot be read: status %d (%s); rmutil check %s names "
      "what is damaged; nothing was undone\n",
      ACCOUNT_FILE_NAME, status, rm_status_text(status), ACCOUNT_FILE_NAME);
  return false;
}

// The pointer returned points into `runs`, so it holds only while that vector is neither changed
// nor destroyed.
const rm_run_info *run_of(const std::vector<rm_run_info> &runs, int64_t id) {
  for (const rm_run_info &r : runs)
    if (r.id == id) return &r;
  return nullptr;
}

// The name must stay the one undo_kept_run gives to run_record_declare, or undo runs would be
// taken for runs of vtrel.
bool is_undo(const rm_run_info &run) {
  return run.program == "vtrel-undo";
}

// The newest undo of the run: the one that says what became of it.
const rm_run_info *newest_undo(const rm_run_info &run, const std::vector<rm_run_info> &runs) {
  for (const rm_run_info &u : runs)  // newest first
    if (u.undoes == run.id) return &u;
  return nullptr;
}

// Whether the run is undone: its newest undo ended, leaving no account
// alone, and was not undone in turn.
bool undone(const rm_run_info &run, const std::vector<rm_run_info> &runs) {
  // Undos can chain, hence the recursion. If run 5 is undone by 6 and 6 by 7, then 6 is undone, so
  // 5 stands again and the result for 5 is false. An undo that stopped or left an account alone
  // does not count, so its run can be chosen again.
  const rm_run_info *u = newest_undo(run, runs);
  return u && u->ended && u->left_alone <= 0 && !undone(*u, runs);
}

// An argument as a shell would take it back: quoted unless it is plain.
std::string quoted(const std::string &a) {
  // An empty argument is not plain: it becomes '' so that it does not vanish from the command
  // shown.
  bool plain = !a.empty();
  for (const char c : a)
    plain = plain && (std::strchr("+-=_.,/:@%^", c) || (c >= '0' && c <= '9') ||
                      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  if (plain) return a;
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting opened again: it's becomes 'it'\''s'.
  for (const char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The balance of the record `data` with `bytes` put over it at `offset`.
int32_t balance_with(const user_account &account, size_t offset, const std::string &bytes) {
  // Works on a copy, so the account read stays as it is. The bytes must fit in the record from
  // `offset` on, since nothing here checks it.
  user_account a = account;
  std::memcpy(reinterpret_cast<char *>(&a) + offset, bytes.data(), bytes.size());
  return account_credits(a);
}

// A change that covers the balance, and nothing else: what vtrel and
// vtrel-undo record.
bool of_the_balance(const rm_change &c) {
  // Both the offset and the length must match: a change that starts at the balance but runs past
  // it would otherwise pass, and only its balance would be put back.
  return c.offset == CREDITS && c.before.size() == CREDITS_LENGTH;
}

}  // namespace

std::string run_time(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32];
  // strftime returns 0 when the text does not fit, and localtime_r null when the time cannot be
  // broken down; both show as "?". The usual result is 16 characters, the width of the list's
  // STARTED column.
  if (!localtime_r(&t, &local) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local))
    return "?";
  return text;
}

void say_line_left_alone(const std::string &where, std::string_view columns, bool terminal,
                         const char *why) {
  // Fills in only what is set here of a kept_line, enough for kept_field to find the id (field 0)
  // and the class (field 1) in the columns. Both come back as offsets from the start of `columns`,
  // not as pointers.
  kept_line line;
  line.for_terminal = terminal;
  line.columns_length = columns.size();
  size_t id_at, id_length, class_at, class_length;
  kept_field(line, columns.data(), 0, &id_at, &id_length);
  kept_field(line, columns.data(), 1, &class_at, &class_length);
  // Columns in the terminal's form are text in the locale's charset, the others are stored bytes
  // in code page 437, so the flag is turned round.
  say_left_alone(where, columns.data() + id_at, id_length, columns.data() + class_at, class_length,
                 !terminal, why);
}

std::string run_command(const rm_run_info &run) {
  std::string text = run.program;
  for (const std::string &a : run.arguments) {
    text += ' ';
    text += quoted(a);
  }
  // Made showable only after quoting and joining, so that a control character in any argument is
  // replaced as well.
  return shown_name(text.data(), text.size());
}

// Rebuilds the first line that the run's report would have, without trailing blanks, so that it
// can be compared with a report's summary trimmed alike. The text must therefore follow what the
// program writes at the head of its report.
std::string run_summary(const rm_run_info &run) {
  std::string text;
  if (is_undo(run)) {
    bool by_run = false;
    const char *report = nullptr;
    for (const std::string &a : run.arguments) {
      if (a == "--last" || a == "--run") by_run = true;
      // The first argument that is neither empty nor an option is taken as the report's name; it
      // counts only when neither --last nor --run was given.
      if (!report && !a.empty() && a[0] != '-') report = a.c_str();
    }
    // An undo started with --last has no run number among its arguments, so the number comes from
    // the run that the record says it undoes.
    text = by_run || !report ? "Action=UNDO, Run=" + std::to_string(run.undoes) + ","
                             : "Action=UNDO, Report=" + shown_name(report) + ",";
    return text;
  }
  // The pointers lead into the strings of `run`, which must outlive their use here. The null added
  // at the end is not counted in argc, as in main.
  std::vector<char *> argv{const_cast<char *>(run.program.c_str())};
  for (const std::string &a : run.arguments) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  char *buffer = nullptr;
  size_t size = 0;
  // The summary is got by reading the recorded command line again as vtrel reads it, its output
  // caught in memory instead of going to standard output.
  if (std::FILE *out = open_memstream(&buffer, &size)) {
    const int argc = static_cast<int>(argv.size() - 1);
    // A command line that fails either check is not read, and the summary stays empty.
    if (!overlong_class(argc, argv.data()) && !out_of_range_amount(argc, argv.data())) {
      run_settings settings;
      read_command_line(argc, argv.data(), &settings, out);
    }
    // The stream must be closed before `buffer` and `size` are used, since only a flush or a close
    // brings them up to date. The buffer then belongs to the caller and is freed here.
    std::fclose(out);
    text.assign(buffer, size);
    std::free(buffer);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

namespace {

// Which of the run's changes to the current account can be put back.
enum standing { NOT_THE_RUNS, PUT_BACK, ALREADY, LEFT_ALONE };

// Of the account just read, the run's change and what it is to the account
// now; the reason, in `why`, of one left alone.
standing standing_of(const account_visit &v, const rm_run_info &run, rm_record_changes &changes,
                     const rm_change **change, char *why, size_t room) {
  if (const int status = rm_changes_of_current(current_file->pos_block, run.id, &changes))
    fatal_error("BTRIEVE RUN-RECORD ERROR %d ON FILE \"%s\"", status, ACCOUNT_FILE_NAME);
  *change = nullptr;
  // Goes from the end of the list, so that of several changes by one run to the account the last
  // listed is taken. The pointer leads into `changes` and is lost when that is filled for the next
  // account.
  for (size_t i = changes.changes.size(); i-- > 0 && !*change;)
    if (changes.changes[i].run == run.id) *change = &changes.changes[i];
  if (!*change) return NOT_THE_RUNS;
  const rm_change &c = **change;
  const user_account &a = v.account;
  // Compares addresses, not values, so that another change with the same bytes is not taken for
  // the one that stands.
  const bool stands =
      changes.standing >= 0 && &changes.changes[static_cast<size_t>(changes.standing)] == &c;
  // The order of the tests matters: a change to more than the balance, or a record of another
  // length, is left alone even when its change stands. After that, for a change from 500 to 700:
  // while it stands it can be put back, at 500 it is there already, and at 900 the account changed
  // since.
  if (!of_the_balance(c)) {
    std::snprintf(why, room, "the run changed more of its record than its balance");
  } else if (v.cut || v.short_record) {
    std::snprintf(why, room, "its stored record is %s than 338 bytes, which is never rewritten",
                  v.cut ? "longer" : "shorter");
  } else if (stands) {
    return PUT_BACK;
  } else if (std::memcmp(reinterpret_cast<const char *>(&a) + c.offset, c.before.data(),
                         c.before.size()) == 0) {
    return ALREADY;
  } else {
    std::snprintf(why, room,
                  "its balance is %ld, neither %ld (before the run) nor %ld (after it): it "
                  "changed since",
                  static_cast<long>(account_credits(a)),
                  static_cast<long>(balance_with(a, c.offset, c.before)),
                  static_cast<long>(balance_with(a, c.offset, c.after)));
  }
  return LEFT_ALONE;
}

// `found` counts the accounts that hold a change of the run, whatever was decided for them;
// `unnamed` counts those of them that no line of the report names.
struct tally {
  size_t found = 0, put_back = 0, already = 0, left_alone = 0, unnamed = 0;
};

// The lines of the report that the run is of, when there is one: which
// line names an account, and which accounts hold a change of the run.
class report_lines {
 public:
  // Without a report both statements stay null: line_of then gives 0 and where() leaves its text
  // as it is, but mark() must not be called. Only lines matched to exactly one account are looked
  // at, as a position says nothing certain for the others.
  explicit report_lines(scratch *report)
      : line_of_(report ? std::make_unique<scratch_statement>(
                              report->db(),
                              "SELECT min(number) FROM line WHERE position = ?1 AND accounts = 1")
                        : nullptr),
        mark_(report ? std::make_unique<scratch_statement>(
                           report->db(),
                           "UPDATE line SET of_run = 1 WHERE position = ?1 AND accounts = 1")
                     : nullptr) {}
  bool any() const { return line_of_ != nullptr; }
  // The line that names the account at `position`, or 0.
  int64_t line_of(int64_t position) {
    if (!line_of_) return 0;
    line_of_->reset();
    line_of_->bind(1, position);
    // min() yields a row even when no line matches, with a null in it, so a successful step alone
    // does not mean that a line was found.
    const int64_t line = line_of_->step() && !line_of_->is_null(0) ? line_of_->integer(0) : 0;
    line_of_->reset();
    return line;
  }
  // The account at `position` holds a change of the run.
  void mark(int64_t position) {
    // Sets of_run, by which decide_report_lines later tells the lines whose accounts the run's
    // record covers from the rest.
    mark_->reset();
    mark_->bind(1, position).run();
  }
  std::string where(const std::string &where, int64_t position) {
    if (!line_of_) return where;
    const int64_t line = line_of(position);
    return line ? where + ", line " + std::to_string(line)
                : where + ", an account the report does not name";
  }

 private:
  std::unique_ptr<scratch_statement> line_of_, mark_;
};

// The id and class come from the stored record here, not from a report's columns, hence code page
// 437.
void name_left_alone(const std::string &where, const user_account &a, const char *why) {
  say_left_alone(where, a.user_id, account_id_length(a), a.user_class, account_class_length(a),
                 true, why);
}

// The first part: every account that holds a change of the run, decided;
// those to put back kept in `held`, those left alone named.
void decide(const rm_run_info &run, const std::string &where, scratch &held, report_lines &report,
            tally *t) {
  scratch_statement keep(held.db(), "INSERT INTO held(position) VALUES (?1)");
  account_visit v;
  rm_record_changes changes;
  const rm_change *change = nullptr;
  char why[REPORT_LINE_BYTES];
  // Nothing is rewritten during the walk; positions are only collected. That lets undo_kept_run
  // stop after this pass with the file's accounts untouched.
  for (bool more = account_walk_first(&v); more; more = account_walk_next(&v)) {
    const standing s = standing_of(v, run, changes, &change, why, sizeof why);
    if (s == NOT_THE_RUNS) continue;
    ++t->found;
    if (report.any()) {
      // Marked whatever the decision, so that an account left alone or already restored is not
      // counted a second time from its report line.
      report.mark(v.position);
      if (!report.line_of(v.position)) ++t->unnamed;
    }
    if (s == PUT_BACK) {
      keep.reset();
      keep.bind(1, v.position).run();
    } else if (s == ALREADY) {
      ++t->already;
    } else {
      ++t->left_alone;
      name_left_alone(report.where(where, v.position), v.account, why);
    }
  }
}

// A report's lines whose accounts hold no change of the run: at their old
// balance they count as there; at any other they are named.
void decide_report_lines(const std::string &where, scratch &report, tally *t) {
  // Needs the marks that decide() made: run before it, this would take every matched line for one
  // without a change. The balance is the one the matching walk noted, not a fresh reading.
  scratch_statement lines(report.db(),
                          "SELECT number, columns, terminal, before, after, balance FROM line "
                          "WHERE accounts = 1 AND of_run IS NULL ORDER BY number");
  char why[REPORT_LINE_BYTES];
  while (lines.step()) {
    // With an old balance of 500, an account found at 500 needs nothing and counts as already
    // there; one found at 700 is left alone, since no recorded change vouches for it.
    if (lines.integer(5) == lines.integer(3)) {
      ++t->already;
      continue;
    }
    ++t->left_alone;
    std::snprintf(why, sizeof why,
                  "its balance is %lld, and the run record of bbsusr.dat holds no change of the "
                  "run to it (lost in a power loss, or never made)",
                  static_cast<long long>(lines.integer(5)));
    say_line_left_alone(where + ", line " + std::to_string(lines.integer(0)), lines.blob(1),
                        lines.integer(2) != 0, why);
  }
}

// The second part: each account to put back, read and decided again first.
void put_back(const rm_run_info &run, const std::string &where, scratch &held, report_lines &report,
              tally *t) {
  const report_form form = report_form_for_output();
  // Ordering by rowid restores the accounts in the order in which the walk met them.
  scratch_statement positions(held.db(), "SELECT position FROM held ORDER BY rowid");
  account_visit v;
  rm_record_changes changes;
  const rm_change *change = nullptr;
  char why[REPORT_LINE_BYTES];
  while (positions.step()) {
    const auto position = static_cast<int32_t>(positions.integer(0));
    standing s = LEFT_ALONE;
    if (!account_read_at(position, &v)) {
      std::snprintf(why, sizeof why, "it was deleted while vtrel-undo ran");
      ++t->left_alone;
      // With the record gone there is no id or class to show, so the account is named by its
      // position.
      say("vtrel-undo: %s: the account at position %ld: left alone: %s\n",
          report.where(where, position).c_str(), static_cast<long>(position), why);
      continue;
    }
    // Decided afresh from the account just read: another program may have changed it since the
    // first pass, and the old decision would then overwrite that change.
    s = standing_of(v, run, changes, &change, why, sizeof why);
    if (s == PUT_BACK) {
      // The old balance comes from the bytes the record kept from before the change, not from a
      // report's line.
      account_rewrite(&v, balance_with(v.account, change->offset, change->before), form);
      ++t->put_back;
    } else if (s == ALREADY) {
      // Not counted twice: accounts already at their old balance in the first pass were never put
      // in `held`.
      ++t->already;
    } else {
      // standing_of writes a reason only for an account it leaves alone, so here the text would
      // still be that of an earlier account, or not set at all.
      if (s == NOT_THE_RUNS) std::snprintf(why, sizeof why, "it changed while vtrel-undo ran");
      ++t->left_alone;
      name_left_alone(report.where(where, position), v.account, why);
    }
  }
}

}  // namespace

// Takes over the current file: the early returns close it here, and finish_undo closes it at the
// normal end. `report` may be null, when the run was chosen by number or as the last.
int undo_kept_run(const rm_run_info &run, const std::string &where, scratch *report) {
  std::string problem;
  // Declared before any account is rewritten, with the number of the run it undoes; by that number
  // newest_undo finds this undo later.
  if (!run_record_declare("vtrel-undo", run.id, &problem)) {
    say("vtrel-undo: %s; nothing was undone\n", problem.c_str());
    df_close(current_file);
    return FAILED;
  }
  scratch held("CREATE TABLE held(position INTEGER NOT NULL)");
  // Each account of the run is looked up by position in the report's lines; without the index each
  // lookup would go through the whole table.
  if (report) report->exec("CREATE INDEX IF NOT EXISTS line_position ON line(position)");
  report_lines lines(report);
  tally t;
  decide(run, where, held, lines, &t);
  if (report) decide_report_lines(where, *report, &t);
  // Compared as signed numbers, so that a negative count, which the list shows as "?", never looks
  // larger than `found`. With 12 accounts changed and 10 found, 2 are gone and count as left
  // alone.
  if (run.changed > static_cast<int64_t>(t.found)) {
    const auto gone = static_cast<size_t>(run.changed) - t.found;
    t.left_alone += gone;
    say("vtrel-undo: %s: %zu %s that the run changed %s no longer in %s (deleted since): nothing "
        "to put back there\n",
        where.c_str(), gone, plural(gone, "account", "accounts"), plural(gone, "is", "are"),
        ACCOUNT_FILE_NAME);
  }
  if (report && t.unnamed)
    say("vtrel-undo: %s: the run record of %s holds %zu %s of the run that the report does not "
        "name (its end lost in a power loss?): %s too\n",
        where.c_str(), ACCOUNT_FILE_NAME, t.unnamed, plural(t.unnamed, "change", "changes"),
        plural(t.unnamed, "it is undone", "they are undone"));
  // Every account left alone is named before anything changes, or nothing does.
  if (message_failed) {
    df_close(current_file);
    return FAILED;
  }
  put_back(run, where, held, lines, &t);
  return finish_undo(where, t.put_back, t.already, t.left_alone);
}

namespace {

// The state of a run, for the list.
std::string state_of(const rm_run_info &run, const std::vector<rm_run_info> &runs) {
  std::string state;
  const auto add = [&state](const std::string &part) {
    state += (state.empty() ? "" : ", ") + part;
  };
  if (!run.ended) add("stopped");
  if (!run.recorded) add("no record");
  if (run.undoes) add("undoes " + std::to_string(run.undoes));
  if (const rm_run_info *u = newest_undo(run, runs)) {
    // May be null, but is used only where undone(*u) holds, and that requires an undo of u.
    const rm_run_info *v = newest_undo(*u, runs);
    if (!u->ended || u->left_alone > 0)
      add("partly undone by " + std::to_string(u->id));
    else if (undone(*u, runs))
      add("redone by " + std::to_string(v->id));
    else
      add("undone by " + std::to_string(u->id));
  }
  return state.empty() ? "-" : state;
}

// A run that cannot be undone from its record, said why; or null.
const char *cannot_undo(const rm_run_info &run) {
  return run.recorded ? nullptr
                      : "it kept no record of its changes (it ran with VANTREL_RUNS=0): undo it "
                        "from its report (vtrel-undo REPORT)";
}

int undo_chosen(const rm_run_info &run) {
  // Tested before the report is begun, so a run without a record leaves no undo report behind.
  if (const char *why = cannot_undo(run)) {
    say("vtrel-undo: run %lld (%s): %s; nothing was undone\n", static_cast<long long>(run.id),
        run_command(run).c_str(), why);
    df_close(current_file);
    return FAILED;
  }
  begin_undo_report("Run=" + std::to_string(run.id),
                    "No account after its last whole line was changed.");
  return undo_kept_run(run, "run " + std::to_string(run.id) + " (" + run_command(run) + ")");
}

int no_runs() {
  say("vtrel-undo: %s keeps no record of a run (none made since it has one, or all with "
      "VANTREL_RUNS=0): undo a run from its report (vtrel-undo REPORT); nothing was undone\n",
      ACCOUNT_FILE_NAME);
  df_close(current_file);
  return FAILED;
}

}  // namespace

int undo_list() {
  datafile *file = open_accounts(false);
  if (!file) return FAILED;
  std::vector<rm_run_info> runs;
  if (!read_runs(file, &runs)) return FAILED;
  // A run that stopped before its end never noted its count: the records tell it.
  std::vector<int64_t> stopped, counts;
  for (const rm_run_info &r : runs)
    if (!r.ended && r.recorded) stopped.push_back(r.id);
  // `counts` runs parallel to `stopped`: the loop below reads the count of stopped[i] at
  // counts[i].
  if (const int status = rm_count_changes(file->pos_block, stopped, &counts))
    fatal_error("BTRIEVE RUN-RECORD ERROR %d ON FILE \"%s\"", status, ACCOUNT_FILE_NAME);
  char here[PATH_MAX];
  const bool resolved = realpath(ACCOUNT_FILE_NAME, here) != nullptr;
  df_close(file);
  if (runs.empty()) {
    say("vtrel-undo: %s keeps no record of a run yet\n", ACCOUNT_FILE_NAME);
    return UNDONE;
  }
  // Cleared so that an error told after the loop does not come from an earlier call; if a write
  // fails without setting errno, EIO is named instead.
  errno = 0;
  std::printf("%3s  %-16s  %8s  %-21s  %s\n", "RUN", "STARTED", "ACCOUNTS", "STATE", "COMMAND");
  for (const rm_run_info &r : runs) {
    int64_t changed = r.changed;
    for (size_t i = 0; i < stopped.size(); ++i)
      if (stopped[i] == r.id) changed = counts[i];
    const std::string count = changed >= 0 ? std::to_string(changed) : "?";
    std::printf("%3lld  %-16s  %8s  %-21s  %s\n", static_cast<long long>(r.id),
                run_time(r.began).c_str(), count.c_str(), state_of(r, runs).c_str(),
                run_command(r).c_str());
    // The record travels with the file, so a run may have been made under another path; this is
    // told only when the present path could be resolved.
    if (resolved && r.file != here)
      std::printf("%3s  made on %s\n", "", shown_name(r.file.data(), r.file.size()).c_str());
  }
  // fflush reports only what it writes itself; ferror also catches a failure in an earlier printf.
  // A reader that has gone (EPIPE) is not a failure of the list.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (errno == EPIPE) return UNDONE;
    say("vtrel-undo: standard output: write failed: %s\n", std::strerror(errno ? errno : EIO));
    return FAILED;
  }
  return message_failed ? FAILED : UNDONE;
}

// Given again and again, it steps back through the runs: with runs 1, 2 and 3 standing, it undoes
// 3, then 2, then 1. A run only partly undone still counts as standing and is taken again. When
// the newest standing run kept no record, undo_chosen refuses it and no older run is tried.
int undo_last() {
  datafile *file = open_accounts(true);
  if (!file) return FAILED;
  std::vector<rm_run_info> runs;
  if (!read_runs(file, &runs)) return FAILED;
  if (runs.empty()) return no_runs();
  // The newest run of vtrel that stands: undo runs are undone by their number.
  for (const rm_run_info &r : runs)
    if (!is_undo(r) && !undone(r, runs)) return undo_chosen(r);
  say("vtrel-undo: every run of vtrel that %s keeps is undone already (vtrel-undo --list shows "
      "them): nothing to undo\n",
      ACCOUNT_FILE_NAME);
  df_close(file);
  return message_failed ? FAILED : UNDONE;
}

// Unlike undo_last, this also takes a run of vtrel-undo, which brings back the balances that undo
// had replaced, and it does not ask whether the run is undone already; its accounts then count as
// such.
int undo_run(int64_t id) {
  datafile *file = open_accounts(true);
  if (!file) return FAILED;
  std::vector<rm_run_info> runs;
  if (!read_runs(file, &runs)) return FAILED;
  if (runs.empty()) return no_runs();
  if (const rm_run_info *r = run_of(runs, id)) return undo_chosen(*r);
  // The runs are newest first, so back() is the lowest number kept and front() the highest; the
  // vector is not empty here, as no_runs has dealt with that.
  say("vtrel-undo: %s keeps no run %lld (runs %lld to %lld are kept: vtrel-undo --list shows "
      "them); nothing was undone\n",
      ACCOUNT_FILE_NAME, static_cast<long long>(id), static_cast<long long>(runs.back().id),
      static_cast<long long>(runs.front().id));
  df_close(file);
  return FAILED;
}
