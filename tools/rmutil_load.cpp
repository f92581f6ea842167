// rmutil load: inserts the records of a sequential file into a record file,
// all of them or none; with --replace, restores a file from its saved copy:
// builds the file anew beside it in its own layout, loads every record,
// checks it and only then puts it in place (rm_build_file).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recman/client.h"
#include "recman/file_users.h"
#include "recman/layout.h"
#include "recman/recman.h"
#include "recman/status.h"
#include "tools/progress.h"
#include "tools/rmutil_shared.h"

namespace {

constexpr uint8_t CTRL_Z = 0x1A;

// A buffered byte reader that counts its offset. A read error ends the input
// as the end of the file does, and leaves its errno in `error`.
struct reader {
  std::FILE *in;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
  size_t at = 0, end = 0;
  uint64_t offset = 0;
  int error = 0;
  int get() {
    if (at == end) {
      if (error) return EOF;
      end = std::fread(buffer.data(), 1, buffer.size(), in);
      at = 0;
      if (std::ferror(in)) error = errno ? errno : EIO, end = 0;
      if (end == 0) return EOF;
    }
    ++offset;
    return buffer[at++];
  }
};

// Whether the input begins as a record file does (an SQLite database's
// header): the two names of a load given the wrong way round, or a record
// file given for its saved copy.
bool begins_as_record_file(const reader &r) {
  static const char header[] = "SQLite format 3";  // and its zero byte
  return r.offset <= 1 && r.end >= sizeof header &&
         std::memcmp(r.buffer.data(), header, sizeof header) == 0;
}

// A sequential file copied in text mode, or saved by an editor, has lost the
// carriage return of its line ends; the copy as binary is the way back.
const char *const COPIED_AS_TEXT =
    "; its line ends are line feeds alone, as a copy in text mode (or an editor) "
    "leaves them: copy the file again as binary";

// How a load reports: the file's name as the operator gave it (a restore
// fills a new file under a name of its own), what a failure leaves, and, for
// a restore, the layout by which a refused insert is explained.
struct load_terms {
  std::string shown;
  std::string outcome = "nothing loaded";
  const rm_layout *layout = nullptr;
};

// Why Insert refused `record` (`length` bytes) in words, for a restore: which
// unique key repeats an earlier record's value (found by Get Equal on the
// file being filled), or what length the file's records have.
std::string refused_because(int status, rmutil_file &f, const rm_layout &layout,
                            const std::vector<uint8_t> &record, long length) {
  if (status == RM_BUFFER_TOO_SHORT) {
    return "wrong length: " + std::to_string(length) + " bytes; the file's records have " +
           (layout.variable ? "at least " : "") + std::to_string(layout.record_length) + " bytes";
  }
  if (status != RM_DUPLICATE_KEY) return {};
  std::vector<uint8_t> found(RMUTIL_MAX_RECORD), value(256);
  for (size_t k = 0; k < layout.keys.size(); ++k) {
    const rm_key &key = layout.keys[k];
    if (key.duplicates) continue;
    rm_key_value(key, record.data(), value.data());
    uint16_t n = RMUTIL_MAX_RECORD;
    if (rm_call(RM_OP_GET_EQUAL, f.block, found.data(), &n, value.data(),
                static_cast<int16_t>(k)) == RM_OK)
      return "a duplicate in unique key " + std::to_string(k) +
             ": an earlier record has the same value there";
  }
  return "a duplicate in a unique key";
}

// Loads every record of `in` (named `source`) into the open file `f` in one
// transaction: all of them, or, on the first bad record or failure, none.
int load_records(rmutil_file &f, std::FILE *in, const std::string &source,
                 const load_terms &terms) {
  const char *file = terms.shown.c_str();
  const std::string none = "; " + terms.outcome;
  rmutil_transaction t;
  if (const int status = t.begin())
    return rmutil_failed(file, "begin transaction", status, terms.outcome.c_str());
  reader r{in};
  std::vector<uint8_t> record(RMUTIL_MAX_RECORD);
  unsigned long number = 0;
  // Every way a load fails: the transaction is aborted, so nothing is loaded.
  // A read error is what stopped the load, whatever the bytes before it seem
  // to say.
  auto refuse = [&](const std::string &what) {
    progress_end();
    t.abort();
    std::string why = what;
    if (r.error) {
      why = "read failed at byte offset " + std::to_string(r.offset) + ": " +
            std::strerror(r.error) + none;
      if (const std::string next = rmutil_system_next_step(r.error); !next.empty())
        why += "; " + next;
    }
    std::fprintf(stderr, "rmutil: %s: %s\n", source.c_str(), why.c_str());
    return RMUTIL_FAILED;
  };
  auto bad = [&](uint64_t at, const std::string &why) {
    return refuse("record " + std::to_string(number) + " at byte offset " + std::to_string(at) +
                  ": " + why);
  };
  for (;;) {
    const uint64_t start = r.offset;
    int c = r.get();
    // A save that fails writes no end mark: without it the input may be the
    // first part of a file, whatever kind of file it is.
    if (c == EOF)
      return refuse("ends at byte offset " + std::to_string(start) +
                    " without the end mark (Ctrl-Z), so it may be incomplete" + none);
    ++number;
    if (c == CTRL_Z) {
      if (r.get() != EOF || r.error) return bad(start, "data after the end mark (Ctrl-Z)" + none);
      --number;
      break;
    }
    // The length in decimal; leading zeros count for nothing.
    long length = 0;
    int digits = 0;
    bool too_large = false;
    while (c >= '0' && c <= '9') {
      length = length * 10 + (c - '0');
      if (length > RMUTIL_MAX_RECORD) too_large = true, length = RMUTIL_MAX_RECORD + 1;
      ++digits;
      c = r.get();
    }
    if (digits == 0 && begins_as_record_file(r))
      return refuse("is a record file, not a sequential file" + none +
                    "; give the sequential file second (rmutil load FILE SEQFILE); rmutil save "
                    "makes one of a record file");
    if (digits == 0) return bad(start, "record length expected" + none);
    if (too_large) return bad(start, "record length beyond 65535 bytes" + none);
    if (c != ',') return bad(start, "comma expected after the record length" + none);
    for (long i = 0; i < length; ++i) {
      c = r.get();
      if (c == EOF) return bad(start, "file ends inside the record" + none);
      record[static_cast<size_t>(i)] = static_cast<uint8_t>(c);
    }
    if (const int end = r.get(); end != '\r' || r.get() != '\n')
      return bad(start, "carriage return and line feed expected after the record" + none +
                            (end == '\n' ? COPIED_AS_TEXT : ""));
    uint16_t n = static_cast<uint16_t>(length);
    char key[256];
    if (const int status = rmutil_call(RM_OP_INSERT, f.block, record.data(), &n, key, 0)) {
      std::string why;
      if (terms.layout) {
        why = "insert failed: " + rmutil_status_words(status);
        if (const std::string because = refused_because(status, f, *terms.layout, record, length);
            !because.empty())
          why += ": " + because;
      } else {
        why = "insert into " + terms.shown + " failed: " + rmutil_status_words(status);
      }
      why += none;
      if (const std::string next = rmutil_next_step(status, terms.shown); !next.empty())
        why += "; " + next;
      // A plain load of a saved copy onto the file it came from meets its
      // own records: the restore is what was meant.
      if (status == RM_DUPLICATE_KEY && !terms.layout)
        why += "; to put the records of " +
               (source == "-" ? std::string("standard input") : rmutil_shell_word(source)) +
               " in place of those of " + rmutil_shell_word(terms.shown) + ", add --replace";
      return bad(start, why);
    }
    progress_loaded(in, r.offset);
  }
  progress_end();
  if (const int status = t.end())
    return rmutil_failed(file, "end transaction", status, terms.outcome.c_str());
  return RMUTIL_DONE;
}

// --- restore -----------------------------------------------------------------------

// A restore refused because another process has FILE open: it is never
// written under, nor waited for (a host keeps its file open as long as it
// runs).
int refuse_in_use(const std::string &file, const std::string &outcome) {
  progress_end();
  char *real = realpath(file.c_str(), nullptr);
  const rm_file_users users = rm_find_file_users(real ? real : file);
  std::free(real);
  const std::string who = users.none() ? "another process has it open" : users.words();
  std::fprintf(stderr,
               "rmutil: %s: restore failed: status 85 (file in use): %s; %s; %s (fuser -v %s "
               "shows it), then run again\n",
               file.c_str(), who.c_str(), outcome.c_str(),
               users.unseen && users.processes.empty()
                   ? "run the restore as root, or stop the programs that may have it open"
                   : "stop the host, the run or the program that has it open",
               rmutil_shell_word(file).c_str());
  return RMUTIL_FAILED;
}

// FILE's own layout as a layout block: by Stat, or, for a file whose
// open or Stat fails for damage that no record needs, as read past that
// damage (as rmutil stat shows it). Returns 0, or the status of the failure.
int layout_of(const std::string &file, std::vector<uint8_t> *block, const char **operation) {
  rmutil_file f;
  *operation = "open";
  int status = f.open(file.c_str(), -2);
  if (status == 0) {
    *operation = "stat";
    block->assign(RMUTIL_MAX_RECORD, 0);
    uint16_t length = RMUTIL_MAX_RECORD;
    char key[256] = {};
    status = rmutil_call(RM_OP_STAT, f.block, block->data(), &length, key, 0);
    if (status == 0) {
      block->resize(length);
      return 0;
    }
  }
  if (status != RM_NOT_A_RECORD_FILE && status != RM_IO_ERROR) return status;
  rm_damaged_layout damaged;
  if (rm_read_damaged_layout(file.c_str(), &damaged) != 0) return status;
  // A damaged page size (0) is no part of the layout the records need: the
  // new file gets the default, as stat's create line gives it.
  if (damaged.layout.page_size == 0) damaged.layout.page_size = 4096;
  block->assign(rm_layout_block_bytes(damaged.layout), 0);
  rm_write_layout_block(damaged.layout, 0, std::vector<uint32_t>(damaged.layout.keys.size(), 0),
                        block->data());
  return 0;
}

struct restore_fill {
  std::FILE *in;
  const std::string *source;
  load_terms terms;
  uint32_t old_records = 0;  // what the file holds now
  bool allow_empty = false;
  bool called = false;    // the build got as far as the fill
  bool reported = false;  // the fill has told the operator why it failed
};

int fill_from_input(const char *new_name, void *context) {
  restore_fill &r = *static_cast<restore_fill *>(context);
  r.called = true;
  rmutil_file f;
  int status = f.open(new_name, 0);
  if (status) {
    r.reported = true;
    rmutil_failed(r.terms.shown.c_str(), "open of the new file", status, r.terms.outcome.c_str());
    return status;
  }
  if (load_records(f, r.in, *r.source, r.terms) != RMUTIL_DONE) {
    r.reported = true;
    return RM_IO_ERROR;  // any status: the build is abandoned
  }
  // A file of records is not emptied by a sequential file of none (a save
  // cut short to its end mark, say) unless that is asked for.
  std::vector<uint8_t> stat(RMUTIL_MAX_RECORD);
  uint16_t length = RMUTIL_MAX_RECORD;
  char key[256] = {};
  if (!r.allow_empty && r.old_records > 0 &&
      rmutil_call(RM_OP_STAT, f.block, stat.data(), &length, key, 0) == 0 &&
      rmutil_get32(stat.data() + 6) == 0) {
    r.reported = true;
    std::fprintf(stderr,
                 "rmutil: %s: holds no record, and %s holds %lu; %s; to empty %s, add "
                 "--allow-empty\n",
                 r.source->c_str(), r.terms.shown.c_str(),
                 static_cast<unsigned long>(r.old_records), r.terms.outcome.c_str(),
                 rmutil_shell_word(r.terms.shown).c_str());
    return RM_IO_ERROR;
  }
  return 0;
}

int restore(const std::string &file, std::FILE *in, const std::string &source, bool allow_empty) {
  const std::string kept = "nothing restored, " + file + " kept as it was";
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) {
    const int error = errno;
    if (error != ENOENT)
      return rmutil_system_failed(file.c_str(), "restore", error, "nothing restored");
    std::fprintf(stderr,
                 "rmutil: %s: restore failed: %s; nothing restored; --replace puts a saved copy "
                 "back into an existing file, in that file's layout: make the file first "
                 "(rmutil create %s ..., as rmutil stat prints it of a file of that layout), "
                 "then rmutil load %s %s\n",
                 file.c_str(), std::strerror(error), rmutil_shell_word(file).c_str(),
                 rmutil_shell_word(file).c_str(), rmutil_shell_word(source).c_str());
    return RMUTIL_FAILED;
  }
  std::vector<uint8_t> block;
  const char *operation = nullptr;
  if (const int status = layout_of(file, &block, &operation)) {
    if (status == RM_FILE_IN_USE) return refuse_in_use(file, kept);
    return rmutil_failed(file.c_str(), operation, status, kept.c_str());
  }
  rm_layout layout{};
  if (rm_parse_layout_block(block.data(), static_cast<uint16_t>(block.size()), &layout) != 0)
    return rmutil_failed(file.c_str(), "stat", RM_IO_ERROR, kept.c_str());
  // The build removes its new file on a signal that ends the process.
  // The records the file holds now: its Stat's count (a damaged count, 0, is
  // taken for some, so that a damaged file is not emptied unasked).
  const uint32_t old_records = block.size() >= 10 ? rmutil_get32(block.data() + 6) : 0;
  restore_fill context{
      in,    &source, load_terms{file, kept, &layout}, old_records ? old_records : 1, allow_empty,
      false, false};
  const int status = rm_build_file(file.c_str(), block.data(), static_cast<uint16_t>(block.size()),
                                   true, fill_from_input, &context);
  if (status == 0) return RMUTIL_DONE;
  if (context.reported) return RMUTIL_FAILED;
  rmutil_keep_cause(status);
  if (status == RM_FILE_IN_USE && !context.called) return refuse_in_use(file, kept);
  // The one failure after the rename: the folder's sync. The new file stands
  // in the old one's place then, and saying otherwise would mislead.
  struct stat now {};
  if (stat(file.c_str(), &now) == 0 && (now.st_dev != info.st_dev || now.st_ino != info.st_ino))
    return rmutil_failed(file.c_str(), "restore", status,
                         "the restored file is in place, but its folder was not synced: the "
                         "old file may be back after a crash");
  return rmutil_failed(file.c_str(), "restore", status, kept.c_str());
}

}  // namespace

int rmutil_load(int argc, char **argv) {
  std::vector<std::string> names;
  bool replace = false, allow_empty = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--replace") == 0)
      replace = true;
    else if (std::strcmp(argv[i], "--allow-empty") == 0)
      allow_empty = true;
    else if (std::strncmp(argv[i], "--", 2) == 0)
      return rmutil_usage_error("unknown argument of load: " + std::string(argv[i]));
    else
      names.push_back(argv[i]);
  }
  if (names.size() != 2) return rmutil_usage_error("load takes a file and a sequential file");
  const std::string file = names[0], source = names[1];
  std::FILE *in = source == "-" ? stdin : std::fopen(source.c_str(), "rb");
  const char *none = replace ? "nothing restored" : "nothing loaded";
  if (!in) {
    if (errno == ENOMEM) return rmutil_failed(file.c_str(), "load", RM_OUT_OF_MEMORY);
    return rmutil_system_failed(source.c_str(), "open", errno, none);
  }
  struct closer {
    std::FILE *f;
    ~closer() {
      if (f != stdin) std::fclose(f);
    }
  } close_in{in};
  struct stat about {};
  if (fstat(fileno(in), &about) == 0 && S_ISDIR(about.st_mode)) {
    std::fprintf(stderr, "rmutil: %s: is a directory, not a sequential file; %s\n", source.c_str(),
                 none);
    return RMUTIL_FAILED;
  }
  if (allow_empty && !replace) return rmutil_usage_error("--allow-empty goes with --replace");
  if (replace) return restore(file, in, source, allow_empty);
  rmutil_file f;
  if (const int status = f.open(file.c_str(), 0))
    return rmutil_failed(file.c_str(), "open", status, "nothing loaded");
  return load_records(f, in, source, load_terms{file});
}
