// What rmutil's commands share: the exit statuses, the reports of usage
// errors and failures, standard output whose failed writes are failures, the
// record-manager requests, and the open files and transactions that end on
// every way out. Each command lives in a file of its own (rmutil_<name>.cpp).
//
// Every failure is reported on standard error as one line:
//   rmutil: FILE: OPERATION failed: status N (TEXT): CAUSE; FOUND; OUTCOME; NEXT STEP
// CAUSE is the operating system's words for what the record manager met (none
// when it met nothing of the system), FOUND what the record manager found,
// in its words (". is a folder, not a record file"), OUTCOME what became of the work
// ("nothing loaded"), NEXT STEP what the operator can do, where there is
// something ("free space and run again"); each is left out when there is none.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "recman/operations.h"

constexpr int RMUTIL_DONE = 0;      // done, and the file is sound
constexpr int RMUTIL_PROBLEMS = 1;  // the file has problems (check, or salvage left some out)
constexpr int RMUTIL_FAILED = 2;    // a usage error or a failure

constexpr uint16_t RMUTIL_MAX_RECORD = 65535;

// The longest name of a record file that a request takes, in bytes. A longer
// name is no status of the record manager: rmutil_failed reports
// RMUTIL_NAME_TOO_LONG with the system's words for it and the way round it.
constexpr size_t RMUTIL_MAX_NAME = 254;
constexpr int RMUTIL_NAME_TOO_LONG = -1;

// The commands: argv[1] is the command's name. Each returns its exit status.
int rmutil_create(int argc, char **argv);
int rmutil_stat(int argc, char **argv);
int rmutil_load(int argc, char **argv);
int rmutil_save(int argc, char **argv);
int rmutil_check(int argc, char **argv);

// A usage error: "rmutil: PROBLEM" and "Try 'rmutil --help'." on standard
// error. Returns RMUTIL_FAILED.
int rmutil_usage_error(const std::string &problem);

// One record-manager request (recman/client.h); the operating system's cause
// of a failure is kept for rmutil_failed.
int16_t rmutil_call(uint16_t operation, uint8_t *position_block, void *data, uint16_t *length,
                    void *key, int16_t key_number);
// Keeps the cause of a failure of a record-manager function that is not a
// request (rm_check_file, rm_salvage_file); call it right after the function.
void rmutil_keep_cause(int status);

// "status N (TEXT)" and, when the failure with that status had one, ": CAUSE".
std::string rmutil_status_words(int status);
// What the operator can do after a failure with this status on `file`, or
// empty when there is nothing to say.
std::string rmutil_next_step(int status, const std::string &file);

// Reports a failed request or record-manager function on `file`, with the
// outcome (may be null) and the next step; allocates nothing for status 88.
// Returns RMUTIL_FAILED.
int rmutil_failed(const char *file, const char *operation, int status,
                  const char *outcome = nullptr);
// Reports a failure of the system outside the record manager (`error` an
// errno value): "rmutil: FILE: WHAT failed: CAUSE; OUTCOME; NEXT STEP".
// Returns RMUTIL_FAILED.
int rmutil_system_failed(const char *file, const char *what, int error,
                         const char *outcome = nullptr);
// What the operator can do after a system error on `file`, or empty.
std::string rmutil_system_next_step(int error);

// printf to standard output. A failed write is kept, and makes the command
// fail at its end (rmutil_finish).
void rmutil_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Notes a failed write to standard output made otherwise (save's records).
void rmutil_note_output_failed(int error);
// Ends the command: flushes standard output, reports a write to it that
// failed, and returns `status`, or RMUTIL_FAILED after a failed write to
// standard output or standard error.
int rmutil_finish(int status);

// "rmutil save FILE SEQFILE --salvage saves every record that can still be
// read", the next step for a damaged file.
std::string rmutil_salvage_hint(const std::string &file);

// The name as a shell word, quoted when it holds anything but plain
// characters, for command lines that the operator may copy.
std::string rmutil_shell_word(const std::string &text);
// A name as a message begins with it: as it is, or, when it holds a control
// byte (a line end, an escape), as its shell word $'...', which names each
// by its escape: the message stays one line, and nothing of the name acts on
// the terminal. rmutil_failed and rmutil_system_failed show FILE so.
std::string rmutil_message_name(const std::string &name);

bool rmutil_parse_number(const char *text, long low, long high, long *out);
uint16_t rmutil_get16(const uint8_t *p);
uint32_t rmutil_get32(const uint8_t *p);
void rmutil_put16(uint8_t *p, long v);

// One open record file, closed on every way out.
struct rmutil_file {
  uint8_t block[128] = {};
  bool is_open = false;
  std::string name;
  int open(const char *file, int16_t mode);  // a request's status
  ~rmutil_file();
};

// The caller's transaction over the requests between begin() and end(); one
// that is not ended is aborted on every way out, so nothing of it is kept.
struct rmutil_transaction {
  bool active = false;
  int begin();
  int end();
  void abort();
  ~rmutil_transaction();
};
