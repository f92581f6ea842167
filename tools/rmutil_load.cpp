// rmutil load: inserts the records of a sequential file into a record file,
// all of them or none.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Loads every record of `in` (named `source`) into the open file `f` in one
// transaction: all of them, or, on the first bad record or failure, none.
int load_records(rmutil_file &f, std::FILE *in, const std::string &source) {
  const char *file = f.name.c_str();
  rmutil_transaction t;
  if (const int status = t.begin())
    return rmutil_failed(file, "begin transaction", status, "nothing loaded");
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
            std::strerror(r.error) + "; nothing loaded";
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
                    " without the end mark (Ctrl-Z), so it may be incomplete; nothing loaded");
    ++number;
    if (c == CTRL_Z) {
      if (r.get() != EOF || r.error)
        return bad(start, "data after the end mark (Ctrl-Z); nothing loaded");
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
    if (digits == 0) return bad(start, "record length expected; nothing loaded");
    if (too_large) return bad(start, "record length beyond 65535 bytes; nothing loaded");
    if (c != ',') return bad(start, "comma expected after the record length; nothing loaded");
    for (long i = 0; i < length; ++i) {
      c = r.get();
      if (c == EOF) return bad(start, "file ends inside the record; nothing loaded");
      record[static_cast<size_t>(i)] = static_cast<uint8_t>(c);
    }
    if (r.get() != '\r' || r.get() != '\n')
      return bad(start, "carriage return and line feed expected after the record; nothing loaded");
    uint16_t n = static_cast<uint16_t>(length);
    char key[256];
    if (const int status = rmutil_call(RM_OP_INSERT, f.block, record.data(), &n, key, 0)) {
      std::string why =
          "insert into " + f.name + " failed: " + rmutil_status_words(status) + "; nothing loaded";
      if (const std::string next = rmutil_next_step(status, f.name); !next.empty())
        why += "; " + next;
      return bad(start, why);
    }
    progress_loaded(in, r.offset);
  }
  progress_end();
  if (const int status = t.end())
    return rmutil_failed(file, "end transaction", status, "nothing loaded");
  return RMUTIL_DONE;
}

}  // namespace

int rmutil_load(int argc, char **argv) {
  if (argc != 4) return rmutil_usage_error("load takes a file and a sequential file");
  const std::string file = argv[2], source = argv[3];
  std::FILE *in = source == "-" ? stdin : std::fopen(source.c_str(), "rb");
  if (!in) {
    if (errno == ENOMEM) return rmutil_failed(file.c_str(), "load", RM_OUT_OF_MEMORY);
    return rmutil_system_failed(source.c_str(), "open", errno, "nothing loaded");
  }
  struct closer {
    std::FILE *f;
    ~closer() {
      if (f != stdin) std::fclose(f);
    }
  } close_in{in};
  struct stat about {};
  if (fstat(fileno(in), &about) == 0 && S_ISDIR(about.st_mode)) {
    std::fprintf(stderr, "rmutil: %s: is a directory, not a sequential file; nothing loaded\n",
                 source.c_str());
    return RMUTIL_FAILED;
  }
  rmutil_file f;
  if (const int status = f.open(file.c_str(), 0))
    return rmutil_failed(file.c_str(), "open", status, "nothing loaded");
  return load_records(f, in, source);
}
