/*
 * Holds what the forms of undo share: messages on standard error, names made fit to show, the
 * check for the account file, and the start and end of the undo's report. Messages go through one
 * function that remembers failures, and the closing step turns such a failure into the exit
 * status. Starting the report must come before its lines, and finishing it after the last of them.
 */
#include "app/undo_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/account_file.h"
#include "app/report.h"
#include "datafile/datafile.h"
#include "platform/charset.h"
#include "recman/recman.h"

bool message_failed = false;

namespace {

bool messages_gone = false;  // standard error's reader has gone

}  // namespace

void say(const char *format, ...) {
  if (messages_gone) return;
  va_list args;
  va_start(args, format);
  errno = 0;
  const int n = std::vfprintf(stderr, format, args);
  va_end(args);
  if (n >= 0 && !std::ferror(stderr)) return;
  // A reader that has gone only silences later messages; any other failure is remembered, and
  // finish_undo then returns FAILED even if every account was put back.
  if (errno == EPIPE)
    messages_gone = true;
  else
    message_failed = true;
  // Without this the error mark would stay on the stream and the next message would count as
  // failed too.
  std::clearerr(stderr);
}

void shown(const char *text, size_t length, bool cp437, char *out, size_t room) {
  const bool one_byte = charset_locale_kind() == CHARSET_8BIT;
  size_t at = 0;
  // Room for a whole glyph and the final zero is required before each character, so a long text is
  // cut between characters, never inside one.
  for (size_t i = 0; i < length && at + CHARSET_GLYPH_BYTES < room; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // In an 8-bit locale the bytes 80h to 9Fh are control characters; in other locales they may be
    // part of a longer character and must pass.
    if (c < 0x20 || c == 0x7F || (!cp437 && one_byte && c >= 0x80 && c <= 0x9F)) {
      out[at++] = '?';
    } else if (cp437 && c >= 0x80) {
      const int n = charset_glyph(c, out + at);
      if (n == 0) out[at] = '?';
      at += n == 0 ? 1 : static_cast<size_t>(n);
    } else {
      out[at++] = static_cast<char>(c);
    }
  }
  out[at] = 0;
}

std::string shown_name(const char *name, size_t length) {
  // Sized for a full glyph per byte plus the margin that shown demands, so a name is never cut
  // here.
  std::string out(length * CHARSET_GLYPH_BYTES + CHARSET_GLYPH_BYTES + 1, '\0');
  shown(name, length, false, out.data(), out.size());
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string shown_name(const char *name) {
  return shown_name(name, std::strlen(name));
}

const char *plural(size_t n, const char *one, const char *more) {
  return n == 1 ? one : more;
}

void say_left_alone(const std::string &where, const char *id, size_t id_length, const char *cls,
                    size_t class_length, bool cp437, const char *why) {
  char shown_id[REPORT_LINE_BYTES], shown_class[REPORT_LINE_BYTES];
  shown(id, id_length, cp437, shown_id, sizeof shown_id);
  shown(cls, class_length, cp437, shown_class, sizeof shown_class);
  say("vtrel-undo: %s: account \"%s\", class \"%s\": left alone: %s\n", where.c_str(), shown_id,
      shown_class, why);
}

bool account_file_here() {
  struct stat st;
  // Only ENOENT counts as a missing file; after any other error the caller goes on as if it were
  // there.
  if (stat(ACCOUNT_FILE_NAME, &st) == 0 || errno != ENOENT) return true;
  char folder[PATH_MAX];
  if (!getcwd(folder, sizeof folder)) std::strcpy(folder, ".");
  say("vtrel-undo: %s: no such file in this folder (%s); run vtrel-undo in the host's "
      "directory, where the run was made; nothing was undone\n",
      ACCOUNT_FILE_NAME, shown_name(folder).c_str());
  return false;
}

int finish_undo(const std::string &where, size_t put_back, size_t already, size_t left_alone) {
  // The report is synced first: a failed write ends the program here, before the closing message
  // can claim success.
  report_sync();
  rm_note_left_alone(static_cast<int64_t>(left_alone));
  df_close(current_file);
  say("vtrel-undo: %s: %zu %s put back to %s balance before the run, %zu already there, %zu "
      "left alone\n",
      where.c_str(), put_back, plural(put_back, "account", "accounts"),
      plural(put_back, "its", "their"), already, left_alone);
  if (left_alone > 0)
    say("vtrel-undo: the accounts left alone are named above: look at each (vtrel LIST shows "
        "it) and set it right where it must be\n");
  if (message_failed) return FAILED;
  return left_alone > 0 ? SOME_LEFT_ALONE : UNDONE;
}

void begin_undo_report(const std::string &piece, const char *consequence) {
  std::printf("Action=UNDO, %s, \n", piece.c_str());
  // Nothing may come between this flush and report_begin, which reads errno for the cause if the
  // summary line failed. It keeps the consequence pointer, so that text must outlive the report.
  std::fflush(stdout);
  report_begin(consequence);
}
