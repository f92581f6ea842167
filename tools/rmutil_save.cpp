// rmutil save: writes every record of a record file in the sequential
// format, to a file renamed into place once complete or to a stream; with
// --salvage, every record of a damaged file that can still be read.
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "recman/companions.h"
#include "recman/recman.h"
#include "recman/status.h"
#include "tools/progress.h"
#include "tools/rmutil_shared.h"

namespace {

constexpr uint8_t CTRL_Z = 0x1A;

// The name a path gives a file: its folder resolved (links and all), and its
// own last component. Empty when the folder cannot be resolved.
std::string resolved_name(const std::string &path) {
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back(0);
  std::vector<char> copy2 = copy;
  char *folder = realpath(dirname(copy.data()), nullptr);
  if (!folder) return {};
  std::string out = folder;
  std::free(folder);
  const std::string base = basename(copy2.data());
  return out == "/" ? "/" + base : out + "/" + base;
}

// Whether writing the target would touch the record file or one of the files
// that live beside it while it is open (its log, the log's index, a journal):
// the same file under another name or through a link, or the same name spelled
// another way.
bool is_record_file_or_companion(const std::string &file, const std::string &target) {
  static const char *const suffixes[] = {"", RM_LOG_SUFFIX, RM_INDEX_SUFFIX, RM_JOURNAL_SUFFIX};
  struct stat t {};
  const bool target_exists = stat(target.c_str(), &t) == 0;
  char *real = realpath(file.c_str(), nullptr);
  const std::string canonical = real ? real : resolved_name(file);
  std::free(real);
  const std::string named = resolved_name(target);
  for (const char *suffix : suffixes) {
    const std::string companion = file + suffix;
    struct stat c {};
    if (target_exists && stat(companion.c_str(), &c) == 0 && c.st_dev == t.st_dev &&
        c.st_ino == t.st_ino)
      return true;
    if (!named.empty() && named == canonical + suffix) return true;
  }
  return false;
}

// The file a path names once the symbolic links of its last part are
// followed (a relative link from the link's folder); the path itself when it
// is no link. The last link may name a file that does not exist yet. False,
// with errno, for a chain of links too long to follow.
bool follow_links(std::string path, std::string *out) {
  std::vector<char> text(PATH_MAX);
  for (int hop = 0; hop < 40; ++hop) {
    const ssize_t n = readlink(path.c_str(), text.data(), text.size());
    if (n < 0) {  // no link (or nothing there): this is the file
      *out = path;
      return true;
    }
    if (static_cast<size_t>(n) == text.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string to(text.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (to[0] != '/' && slash != std::string::npos) to = path.substr(0, slash + 1) + to;
    path = to;
  }
  errno = ELOOP;
  return false;
}

// How long a save waits for a process to open a fifo target for reading.
constexpr int FIFO_READER_WAIT_SECONDS = 3;

// Where a save's records go. Standard output, and a target that is not a
// regular file (a device, a fifo, a terminal), are written in place as a
// stream; a fifo must find its reader within FIFO_READER_WAIT_SECONDS. A regular
// file, new or old, is written beside the file it is (for a symbolic link,
// the file the link names, so the link stays a link) and renamed onto it
// only once the last byte is written, flushed and synced. An old file's
// permission bits carry over, and its owner and group where this process may
// set them (root; a group it belongs to); a new file's mode comes from the
// umask. While the new file (.rmutil-save-PID-N) exists, a signal that ends
// the process removes it first (platform/files.h).
struct save_output {
  std::FILE *out = nullptr;
  std::string shown, target;  // the name as given, the file replaced
  file_replacement beside;    // the file written, for a regular file
  bool streamed = false;
  int error = 0;  // errno of the first failed write

  // Opens the output for the target as given, `replaced` being the file it
  // names (follow_links); false, with a message, when it cannot be written.
  bool open(const std::string &name, const std::string &replaced) {
    shown = rmutil_message_name(name);
    if (name == "-") {
      out = stdout;
      streamed = true;
      return true;
    }
    target = replaced;
    struct stat about {};
    if (stat(target.c_str(), &about) != 0) {
      if (errno != ENOENT) return refuse_open(errno);
      return open_beside(nullptr);
    }
    if (S_ISDIR(about.st_mode)) return refuse("is a directory");
    return S_ISREG(about.st_mode) ? open_beside(&about) : open_in_place(about);
  }

  // Writes one record in the sequential format; false once a write failed.
  bool put(const uint8_t *record, uint16_t length) {
    std::fprintf(out, "%u,", length);
    std::fwrite(record, 1, length, out);
    std::fputs("\r\n", out);
    if (std::ferror(out) && !error) error = errno ? errno : EIO;
    return !error;
  }

  // Ends the output: the end mark goes out only after every record went out
  // (a stream) or was written (a file), then the file is flushed, synced and
  // renamed into place. False, with a message, when any of it fails; a
  // stream then has no end mark.
  bool finish() {
    bool ok = !error;
    if (ok && streamed) ok = flush();
    if (ok) {
      std::fputc(CTRL_Z, out);
      ok = flush();
    }
    if (streamed) {
      if (out != stdout && std::fclose(out) != 0 && ok) ok = false, error = errno;
    } else if (ok && !beside.install()) {
      ok = false, error = errno;  // the rename itself reaches the disk before save returns
    }
    out = nullptr;
    if (!ok) rmutil_system_failed(shown.c_str(), "write", error, outcome());
    return ok;
  }

  // What a failure leaves: nothing of a file, or a stream without its end mark.
  const char *outcome() const { return streamed ? "the output has no end mark" : "nothing saved"; }

  ~save_output() {
    if (out && streamed && out != stdout) std::fclose(out);  // a new file goes with beside
  }

 private:
  bool refuse(const char *why) {
    std::fprintf(stderr, "rmutil: %s: %s; nothing saved\n", shown.c_str(), why);
    return false;
  }

  bool refuse_open(int e) {
    rmutil_system_failed(shown.c_str(), "open", e, "nothing saved");
    return false;
  }

  bool flush() {
    if (std::fflush(out) == 0 && !std::ferror(out)) return true;
    if (!error) error = errno ? errno : EIO;
    return false;
  }

  bool take_stream(int fd) {
    out = fdopen(fd, "wb");
    if (out) return true;
    const int e = errno;
    ::close(fd);
    return refuse_open(e);
  }

  // A device, a fifo or a terminal: opened for writing as it is.
  bool open_in_place(const struct stat &about) {
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    if (S_ISFIFO(about.st_mode)) {
      // Without a reader, an open of a fifo would wait for ever.
      for (int waited = 0; fd < 0; waited += 50) {
        fd = ::open(target.c_str(), flags | O_NONBLOCK);
        if (fd >= 0 || errno != ENXIO) break;
        if (waited >= FIFO_READER_WAIT_SECONDS * 1000)
          return refuse(("no process opened the fifo for reading within " +
                         std::to_string(FIFO_READER_WAIT_SECONDS) + " seconds")
                            .c_str());
        usleep(50 * 1000);
      }
      if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else {
      fd = ::open(target.c_str(), flags);
    }
    if (fd < 0) return refuse_open(errno);
    struct stat now {};
    if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode)) {  // replaced by a file meanwhile
      ::close(fd);
      return open_beside(&now);
    }
    streamed = true;
    return take_stream(fd);
  }

  // A regular file (`old`, or null for a new one): a new file beside it,
  // private until it has the old file's owner and permissions.
  bool open_beside(const struct stat *old) {
    if (!beside.make(target, "rmutil-save", old ? 0600 : 0666, FILE_REMOVE_ON_SIGNAL) ||
        (old && !beside.keep_owner_and_mode(*old))) {
      const int e = errno;
      beside.remove();
      rmutil_system_failed(shown.c_str(), "write beside it", e, "nothing saved");
      return false;
    }
    out = beside.stream("wb");
    if (out) return true;
    const int e = errno;
    beside.remove();
    return refuse_open(e);
  }
};

// "1 record", "2 records".
std::string counted(uint64_t n, const char *thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// Where a salvage's note is: "record at position N", or a part of the file,
// "positions A to B" ("positions from A on" when its end is not known);
// empty for a note of no place.
std::string place(const rm_salvage_note &note) {
  if (note.position <= 0 && note.last_position <= 0) return {};
  if (note.position == note.last_position)
    return "record at position " + std::to_string(note.position);
  if (note.last_position >= 0xFFFFFFFFll)
    return "positions from " + std::to_string(note.position) + " on";
  return "positions " + std::to_string(note.position) + " to " + std::to_string(note.last_position);
}

// What a damaged part lost that no index names.
std::string lost_words(const rm_salvage_note &note) {
  if (note.count < 0) return "a record there that no index names is lost with it";
  return counted(static_cast<uint64_t>(note.count), "record") + " there that no index names " +
         (note.count == 1 ? "is" : "are") + " lost";
}

// A note of the salvage as it reads after "rmutil: FILE: " (one line).
std::string note_words(const rm_salvage_note &note) {
  const std::string at = place(note);
  std::string words = at.empty() ? std::string() : at + ": ";
  switch (note.kind) {
    case SALVAGE_LEFT_OUT:
      words = at + " left out: " + note.why;
      break;
    case SALVAGE_DAMAGED_PART:
      words += note.why + "; " + lost_words(note);
      break;
    case SALVAGE_BOOKKEEPING:
      words = at + " saved as it is, though damaged: " + note.why + " (a load makes that anew)";
      break;
    case SALVAGE_DOUBTFUL:
      words = at + " saved, but check it: " + note.why;
      break;
    case SALVAGE_LOST:
      words = at + ": " + note.why;
      break;
    case SALVAGE_UNINDEXED:
      words = at + " saved, found without its index entry: " + note.why;
      break;
    case SALVAGE_OUT_OF_ORDER:
    case SALVAGE_NOTICE:
      words += note.why;
      break;
  }
  const std::string next = note.os_error ? rmutil_system_next_step(note.os_error) : std::string();
  return next.empty() ? words : words + "; " + next;
}

// What a save met that a plain save cannot pass, in words for its refusal:
// the first damage that a salvage in the same order finds.
std::string first_damage(const char *file, int key_number) {
  std::string words;
  rm_salvage_file(
      file, key_number, [](std::string_view) { return true; },
      [&](const rm_salvage_note &note) {
        if (note.kind == SALVAGE_LEFT_OUT || note.kind == SALVAGE_BOOKKEEPING ||
            note.kind == SALVAGE_DOUBTFUL || note.kind == SALVAGE_OUT_OF_ORDER ||
            note.kind == SALVAGE_UNINDEXED)
          words = "the " + place(note) + (note.kind == SALVAGE_DOUBTFUL ? " may be" : " is") +
                  " damaged: " + note.why;
        else
          words = note_words(note);
        return false;
      });
  return words;
}

// Refuses a plain save of a damaged file: names the first damaged record and
// what saves the rest. `read_status` is the request that met the damage (0
// when the count of records did not match).
int refuse_damaged(const char *file, const std::string &target, int key_number, int read_status,
                   const std::string &count_words, const save_output &output) {
  progress_end();
  const std::string damage = first_damage(file, key_number);
  std::string message = std::string("rmutil: ") + file + ": save failed: ";
  message += read_status ? rmutil_status_words(read_status) : count_words;
  if (!damage.empty()) message += "; " + damage;
  message += std::string("; ") + output.outcome() + "; ";
  std::string salvage = "rmutil save " + rmutil_shell_word(file) + " " +
                        rmutil_shell_word(target == "-" ? "SEQFILE" : target);
  if (key_number >= 0) salvage += " --key " + std::to_string(key_number);
  message +=
      damage.empty() && read_status ? rmutil_next_step(read_status, file) + ", or " : std::string();
  message += salvage + " --salvage saves every record that can still be read";
  std::fprintf(stderr, "%s\n", message.c_str());
  return RMUTIL_FAILED;
}

// The records in position order, or in the order of key `key_number`,
// through the requests; a damaged record stops the save.
int save_records(rmutil_file &f, save_output &output, int key_number) {
  const char *file = f.name.c_str();
  // One read transaction from the first record to the last: the file as it
  // stood when the first record was read, whatever others commit meanwhile.
  rmutil_transaction t;
  if (const int status = t.begin())
    return rmutil_failed(file, "begin transaction", status, output.outcome());
  std::vector<uint8_t> record(RMUTIL_MAX_RECORD);
  char key[256];
  uint16_t length = RMUTIL_MAX_RECORD;
  if (const int status = rmutil_call(RM_OP_STAT, f.block, record.data(), &length, key, 0))
    return status == RM_IO_ERROR
               ? refuse_damaged(file, output.shown, key_number, status, "", output)
               : rmutil_failed(file, "stat", status, output.outcome());
  const uint32_t counted = rmutil_get32(record.data() + 6);
  const bool keyed = key_number >= 0;
  uint16_t op = keyed ? RM_OP_GET_FIRST : RM_OP_STEP_FIRST;
  int16_t status = 0;
  uint64_t saved = 0;
  for (;;) {
    length = RMUTIL_MAX_RECORD;
    status = rmutil_call(op, f.block, record.data(), &length, key,
                         static_cast<int16_t>(keyed ? key_number : 0));
    if (status || !output.put(record.data(), length)) break;
    ++saved;
    progress_saved(output.out, f.block);
    op = keyed ? RM_OP_GET_NEXT : RM_OP_STEP_NEXT;
  }
  progress_end();
  t.end();
  if (status == RM_IO_ERROR)
    return refuse_damaged(file, output.shown, key_number, status, "", output);
  if (status != RM_OK && status != RM_END_OF_FILE)
    return rmutil_failed(file, keyed ? "get" : "step", status, output.outcome());
  // A record that its key's index misses, or a count that is off: the file
  // is damaged, and a save that went on would be short of a record.
  if (status == RM_END_OF_FILE && saved != counted)
    return refuse_damaged(
        file, output.shown, key_number, 0,
        std::to_string(saved) + " records read, but the file counts " + std::to_string(counted),
        output);
  return output.finish() ? RMUTIL_DONE : RMUTIL_FAILED;
}

// Reports a salvage that failed: the file could not be opened, or the
// temporary folder that the salvage copies it into failed.
int salvage_failed(const char *file, int status, const rm_salvage_summary &summary,
                   const save_output &output) {
  if (summary.temporary_folder.empty()) {
    const bool opening = status != RM_OUT_OF_MEMORY && status != RM_INVALID_KEY_NUMBER;
    return rmutil_failed(file, opening ? "open" : "salvage", status, output.outcome());
  }
  progress_end();
  std::fprintf(
      stderr,
      "rmutil: %s: salvage failed: %s; %s; the salvage copies the file into %s first: "
      "%s, or name another folder in TMPDIR\n",
      rmutil_message_name(file).c_str(), rmutil_status_words(status).c_str(), output.outcome(),
      summary.temporary_folder.c_str(),
      status == RM_DISK_FULL ? "free space there" : "make it a folder this user can write");
  return RMUTIL_FAILED;
}

// The salvage's last line: what it saved, left out and lost, and the count
// of records the file keeps where it does not agree, or where the salvage
// cannot tell whether it found every record. Returns the exit status: 0 only
// when every record was saved and nothing is in doubt.
int salvage_summary(const char *file, const rm_salvage_summary &summary, const save_output &output,
                    int key_number) {
  if (summary.out_of_order)
    std::fprintf(stderr,
                 "rmutil: %s: %s saved after the others, in position order: key %d's index does "
                 "not lead to them\n",
                 rmutil_message_name(file).c_str(), counted(summary.out_of_order, "record").c_str(),
                 key_number);
  const int64_t found = static_cast<int64_t>(summary.saved + summary.left_out);
  const int64_t missing = summary.counted >= 0 ? summary.counted - found : 0;
  const bool unsure = !summary.certain && !(summary.counted >= 0 && missing == 0);
  const bool problems = summary.left_out || summary.parts || summary.lost || summary.unindexed ||
                        missing > 0 || unsure || !summary.layout.empty();
  if (!problems && missing == 0) return RMUTIL_DONE;
  std::string line = counted(summary.saved, "record") + " saved to " + output.shown + ", " +
                     counted(summary.left_out, "record") + " left out";
  if (summary.unindexed)
    line += ", " + counted(summary.unindexed, "record") + " saved that no index entry names";
  if (summary.lost)
    line += ", " + counted(summary.lost, "account") + " that the index names and the file " +
            (summary.lost == 1 ? "does" : "do") + " not hold";
  if (summary.parts)
    line += ", and " + counted(summary.parts, "part") + " of the file that cannot be read";
  if (missing > 0)
    line += "; the file counts " + counted(static_cast<uint64_t>(summary.counted), "record") +
            ": " + std::to_string(missing) + " of them " + (missing == 1 ? "was" : "were") +
            " found nowhere";
  else if (missing < 0)
    line += "; the file counts " + counted(static_cast<uint64_t>(summary.counted), "record");
  else if (unsure && summary.counted < 0)
    line += summary.layout.empty()
                ? "; the file's count of records is damaged, so the salvage cannot tell whether it "
                  "missed any"
                : "; the file's count of records is lost, so the salvage cannot tell whether it "
                  "missed any";
  else if (unsure)
    line +=
        "; parts of the file were read by the shape of their rows, so a record on a page "
        "that was not recognised would not be named";
  std::fprintf(stderr, "rmutil: %s: %s\n", rmutil_message_name(file).c_str(), line.c_str());
  return problems ? RMUTIL_PROBLEMS : RMUTIL_DONE;
}

// Where the records of the salvage under way go, for its meter.
std::FILE *salvage_output = nullptr;

// Every record that can still be read; each one left out is named.
int salvage_records(const char *file, save_output &output, int key_number,
                    const char *layout_file) {
  salvage_output = output.out;
  rm_salvage_summary summary;
  const int status = rm_salvage_file(
      file, key_number,
      [&](std::string_view record) {
        return output.put(reinterpret_cast<const uint8_t *>(record.data()),
                          static_cast<uint16_t>(record.size()));
      },
      [&](const rm_salvage_note &note) {
        if (note.kind == SALVAGE_OUT_OF_ORDER) return true;  // counted, in the summary
        progress_end();
        std::fprintf(stderr, "rmutil: %s: %s\n", rmutil_message_name(file).c_str(),
                     note_words(note).c_str());
        return true;
      },
      [](uint64_t done, uint64_t total) { progress_salvaged(salvage_output, done, total); },
      &summary, layout_file);
  rmutil_keep_cause(status);
  progress_end();
  if (status) return salvage_failed(file, status, summary, output);
  if (!output.finish()) return RMUTIL_FAILED;
  return salvage_summary(file, summary, output, key_number);
}

}  // namespace

int rmutil_save(int argc, char **argv) {
  if (argc < 4) return rmutil_usage_error("save takes a file and a sequential file");
  long key_number = -1;
  bool salvage = false;
  const char *layout_file = nullptr;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--salvage") {
      salvage = true;
    } else if (arg == "--layout") {
      if (i + 1 == argc)
        return rmutil_usage_error("--layout needs a record file of the same layout");
      layout_file = argv[++i];
    } else if (arg == "--key") {
      if (i + 1 == argc || !rmutil_parse_number(argv[++i], 0, 118, &key_number))
        return rmutil_usage_error("--key needs a key number from 0 to 118");
    } else {
      return rmutil_usage_error("unknown argument of save: " + arg);
    }
  }
  if (layout_file && !salvage) return rmutil_usage_error("--layout goes with --salvage");
  const std::string file = argv[2], target = argv[3];
  // A salvage opens the file itself, and gets past damage that an open refuses.
  rmutil_file f;
  if (!salvage)
    if (const int status = f.open(file.c_str(), -2))
      return rmutil_failed(file.c_str(), "open", status, "nothing saved");
  std::string replaced;
  if (target != "-") {
    if (!follow_links(target, &replaced))
      return rmutil_system_failed(target.c_str(), "follow the link", errno, "nothing saved");
    if (is_record_file_or_companion(file, replaced)) {
      std::fprintf(stderr,
                   "rmutil: %s: is the record file or one of its companion files; "
                   "nothing saved\n",
                   rmutil_message_name(target).c_str());
      return RMUTIL_FAILED;
    }
  }
  save_output output;
  if (!output.open(target, replaced)) return RMUTIL_FAILED;
  const int key = static_cast<int>(key_number);
  return salvage ? salvage_records(file.c_str(), output, key, layout_file)
                 : save_records(f, output, key);
}
