// The commands of rmutil.
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "recman/client.h"
#include "recman/layout.h"
#include "recman/recman.h"
#include "recman/status.h"
#include "support/files.h"
#include "tools/progress.h"
#include "tools/rmutil.h"

namespace {

const char USAGE[] =
    "usage: rmutil create FILE --record-length N [--variable] [--page-size N]\n"
    "                     --key SPEC [--key SPEC]... [--replace]\n"
    "       rmutil stat FILE\n"
    "       rmutil load FILE SEQFILE|-\n"
    "       rmutil save FILE SEQFILE|- [--key N]\n"
    "       rmutil check FILE\n"
    "       rmutil --help | -h | --version\n"
    "SPEC is POSITION:LENGTH[:TYPE][:FLAG]..., TYPE string (default), zstring,\n"
    "integer or unsigned, FLAG dup, mod, nocase, desc or seg (the next --key is a\n"
    "further segment of this key).\n";

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_FAILURE_STATUS = 2;
constexpr uint16_t MAX_RECORD = 65535;
constexpr uint8_t CTRL_Z = 0x1A;

int usage(const char *problem) {
  if (problem) std::fprintf(stderr, "rmutil: %s\n", problem);
  std::fputs(USAGE, stderr);
  return EXIT_USAGE;
}

// Reports a failed request, exhausted memory included (status 88); allocates
// nothing.
int failure(const char *file, const char *operation, int status) {
  std::fprintf(stderr, "rmutil: %s: %s failed: status %d (%s)\n", file, operation, status,
               rm_status_text(status));
  if (*rm_last_detail()) std::fprintf(stderr, "rmutil: %s\n", rm_last_detail());
  return EXIT_FAILURE_STATUS;
}

bool parse_number(const char *text, long low, long high, long *out) {
  if (!text || !*text) return false;
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (*end || errno || n < low || n > high) return false;
  *out = n;
  return true;
}

void put16(uint8_t *p, long v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// One open record file, closed on every way out.
struct open_file {
  uint8_t block[128] = {};
  bool is_open = false;
  std::string name;
  int open(const char *file, int16_t mode) {
    name = file;
    std::vector<char> key(name.begin(), name.end());
    key.push_back(0);
    if (key.size() > 255) return RM_FILE_NOT_FOUND;
    const int16_t status = rm_call(0, block, nullptr, nullptr, key.data(), mode);
    is_open = status == 0;
    return status;
  }
  ~open_file() {
    if (is_open) rm_call(1, block, nullptr, nullptr, nullptr, 0);
  }
};

// ---------------------------------------------------------------------------
// create
// ---------------------------------------------------------------------------

// Reads one --key SPEC into a 16-byte segment specification. Returns null, or
// what is wrong with the text.
const char *parse_key_spec(const char *text, std::vector<uint8_t> &spec, bool *continues) {
  std::vector<std::string> parts;
  std::string part;
  for (const char *p = text;; ++p) {
    if (*p == ':' || *p == 0) {
      parts.push_back(part);
      part.clear();
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  long position = 0, length = 0;
  if (parts.size() < 2 || !parse_number(parts[0].c_str(), 1, 65535, &position))
    return "a position from 1 to 65535 comes first";
  if (!parse_number(parts[1].c_str(), 1, 255, &length))
    return "a length from 1 to 255 comes after the position";
  uint16_t flags = 0;
  uint8_t type = TYPE_STRING;
  bool typed = false;
  *continues = false;
  std::vector<std::string> seen;
  for (size_t i = 2; i < parts.size(); ++i) {
    const std::string &w = parts[i];
    for (const std::string &earlier : seen)
      if (earlier == w) return "a word is given twice";
    seen.push_back(w);
    const bool is_type = w == "string" || w == "zstring" || w == "integer" || w == "unsigned";
    if (is_type && typed) return "two types are given";
    if (w == "string")
      type = TYPE_STRING;
    else if (w == "zstring")
      type = TYPE_ZSTRING, flags |= SEG_EXTENDED;
    else if (w == "integer")
      type = TYPE_INTEGER, flags |= SEG_EXTENDED;
    else if (w == "unsigned")
      type = TYPE_UNSIGNED, flags |= SEG_EXTENDED;
    else if (w == "dup")
      flags |= SEG_DUPLICATES;
    else if (w == "mod")
      flags |= SEG_MODIFIABLE;
    else if (w == "nocase")
      flags |= SEG_NOCASE;
    else if (w == "desc")
      flags |= SEG_DESCENDING;
    else if (w == "seg")
      flags |= SEG_CONTINUES, *continues = true;
    else
      return "unknown word (types: string, zstring, integer, unsigned; flags: dup, mod, "
             "nocase, desc, seg)";
    typed |= is_type;
  }
  const bool number = type == TYPE_INTEGER || type == TYPE_UNSIGNED;
  if (number && (flags & SEG_NOCASE)) return "nocase applies to texts, not to numbers";
  if (number && length != 1 && length != 2 && length != 4 && length != 8)
    return "a number is 1, 2, 4 or 8 bytes long";
  uint8_t segment[SPEC_SEGMENT_BYTES] = {};
  put16(segment, position);
  put16(segment + 2, length);
  put16(segment + 4, flags);
  segment[10] = type;
  spec.insert(spec.end(), segment, segment + sizeof segment);
  return nullptr;
}

int cmd_create(int argc, char **argv) {
  if (argc < 3) return usage("create needs a file");
  const char *file = argv[2];
  long record_length = -1, page_size = 4096;
  bool variable = false, replace = false, continues = false;
  int keys = 0;
  std::vector<uint8_t> segments;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--record-length" && i + 1 < argc) {
      if (!parse_number(argv[++i], 1, 65535, &record_length)) return usage("bad record length");
    } else if (arg == "--page-size" && i + 1 < argc) {
      if (!parse_number(argv[++i], 1, 65535, &page_size)) return usage("bad page size");
    } else if (arg == "--variable") {
      variable = true;
    } else if (arg == "--replace") {
      replace = true;
    } else if (arg == "--key" && i + 1 < argc) {
      if (!continues) ++keys;
      if (const char *problem = parse_key_spec(argv[++i], segments, &continues))
        return usage(("bad key specification " + std::string(argv[i]) + ": " + problem).c_str());
    } else {
      return usage(("unknown argument: " + arg).c_str());
    }
  }
  if (record_length < 0) return usage("create needs --record-length");
  if (keys == 0) return usage("create needs at least one --key");
  if (continues) return usage("the last --key says seg, but no segment follows");
  std::vector<uint8_t> spec(SPEC_HEADER_BYTES, 0);
  put16(spec.data(), record_length);
  put16(spec.data() + 2, page_size);
  put16(spec.data() + 4, keys);
  put16(spec.data() + 10, variable ? FILE_VARIABLE : 0);
  spec.insert(spec.end(), segments.begin(), segments.end());
  if (spec.size() > 65535) return usage("too many key segments");
  std::string name = file;
  if (name.size() > 254) return failure(name.c_str(), "create", RM_CANNOT_CREATE);
  uint8_t block[128] = {};
  uint16_t length = static_cast<uint16_t>(spec.size());
  const int16_t status = rm_call(14, block, spec.data(), &length, name.data(), replace ? 0 : -1);
  return status ? failure(name.c_str(), "create", status) : 0;
}

// ---------------------------------------------------------------------------
// stat
// ---------------------------------------------------------------------------

uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int cmd_stat(int argc, char **argv) {
  if (argc != 3) return usage("stat takes one file");
  open_file f;
  if (const int status = f.open(argv[2], -2)) return failure(argv[2], "open", status);
  std::vector<uint8_t> data(MAX_RECORD);
  uint16_t length = MAX_RECORD;
  char key[256] = {};
  if (const int status = rm_call(15, f.block, data.data(), &length, key, 0))
    return failure(argv[2], "stat", status);
  const uint8_t *d = data.data();
  const uint16_t keys = get16(d + 4);
  std::printf("file         %s\n", argv[2]);
  std::printf("record       %u bytes, %s\n", get16(d),
              get16(d + 10) & FILE_VARIABLE ? "variable length (fixed part)" : "fixed length");
  std::printf("page size    %u\n", get16(d + 2));
  std::printf("records      %u\n", get32(d + 6));
  const uint8_t *s = d + SPEC_HEADER_BYTES;
  for (unsigned k = 0; k < keys; ++k) {
    std::vector<const uint8_t *> segs;
    do {
      segs.push_back(s);
      s += SPEC_SEGMENT_BYTES;
    } while (get16(segs.back() + 4) & SEG_CONTINUES);
    const uint16_t flags = get16(segs.front() + 4);
    std::printf("key %-8u %zu segment%s, %s%s, %u distinct values\n", k, segs.size(),
                segs.size() == 1 ? "" : "s", flags & SEG_DUPLICATES ? "duplicates" : "unique",
                flags & SEG_MODIFIABLE ? ", modifiable" : "", get32(segs.front() + 6));
    for (const uint8_t *g : segs) {
      const uint16_t f = get16(g + 4);
      const uint8_t type = (f & SEG_EXTENDED) ? g[10]
                           : (f & SEG_BINARY) ? TYPE_UNSIGNED
                                              : TYPE_STRING;
      const char *type_name = type == TYPE_ZSTRING    ? "zstring"
                              : type == TYPE_INTEGER  ? "integer"
                              : type == TYPE_UNSIGNED ? "unsigned"
                                                      : "string";
      std::printf("  segment    position %u, length %u, %s%s%s\n", get16(g), get16(g + 2),
                  type_name, f & SEG_NOCASE ? ", case-insensitive" : "",
                  f & SEG_DESCENDING ? ", descending" : "");
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// load and save
// ---------------------------------------------------------------------------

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

// The caller's transaction over the requests between begin() and end(); one
// that is not ended is aborted on every way out, so nothing of it is kept.
struct transaction {
  bool active = false;
  int begin() {
    const int status = rm_call(19, nullptr, nullptr, nullptr, nullptr, 0);
    active = status == 0;
    return status;
  }
  int end() {
    active = false;
    return rm_call(20, nullptr, nullptr, nullptr, nullptr, 0);
  }
  void abort() {
    if (active) rm_call(21, nullptr, nullptr, nullptr, nullptr, 0);
    active = false;
  }
  ~transaction() { abort(); }
};

int cmd_load(int argc, char **argv) {
  if (argc != 4) return usage("load takes a file and a sequential file");
  const std::string file = argv[2], source = argv[3];
  std::FILE *in = source == "-" ? stdin : std::fopen(source.c_str(), "rb");
  if (!in) {
    if (errno == ENOMEM) return failure(file.c_str(), "load", RM_OUT_OF_MEMORY);
    std::fprintf(stderr, "rmutil: %s: %s\n", source.c_str(), std::strerror(errno));
    return EXIT_FAILURE_STATUS;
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
    return EXIT_FAILURE_STATUS;
  }
  open_file f;
  if (const int status = f.open(file.c_str(), 0)) return failure(file.c_str(), "open", status);
  transaction t;
  if (const int status = t.begin()) return failure(file.c_str(), "begin transaction", status);
  reader r{in};
  std::vector<uint8_t> record(MAX_RECORD);
  unsigned long number = 0;
  // Every way a load fails: the transaction is aborted, so nothing is loaded.
  // A read error is what stopped the load, whatever the bytes before it seem
  // to say.
  auto refuse = [&](const std::string &what) {
    progress_end();
    t.abort();
    const std::string why = r.error ? "read failed at byte offset " + std::to_string(r.offset) +
                                          ": " + std::strerror(r.error)
                                    : what;
    std::fprintf(stderr, "rmutil: %s: %s; nothing loaded\n", source.c_str(), why.c_str());
    return EXIT_FAILURE_STATUS;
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
                    " without the end mark (Ctrl-Z), so it may be incomplete");
    ++number;
    if (c == CTRL_Z) {
      if (r.get() != EOF || r.error) return bad(start, "data after the end mark (Ctrl-Z)");
      --number;
      break;
    }
    // The length in decimal; leading zeros count for nothing.
    long length = 0;
    int digits = 0;
    bool too_large = false;
    while (c >= '0' && c <= '9') {
      length = length * 10 + (c - '0');
      if (length > MAX_RECORD) too_large = true, length = MAX_RECORD + 1;
      ++digits;
      c = r.get();
    }
    if (digits == 0) return bad(start, "record length expected");
    if (too_large) return bad(start, "record length beyond 65535 bytes");
    if (c != ',') return bad(start, "comma expected after the record length");
    for (long i = 0; i < length; ++i) {
      c = r.get();
      if (c == EOF) return bad(start, "file ends inside the record");
      record[static_cast<size_t>(i)] = static_cast<uint8_t>(c);
    }
    if (r.get() != '\r' || r.get() != '\n')
      return bad(start, "carriage return and line feed expected after the record");
    uint16_t n = static_cast<uint16_t>(length);
    char key[256];
    if (const int status = rm_call(2, f.block, record.data(), &n, key, 0))
      return bad(start, std::string("insert failed: status ") + std::to_string(status) + " (" +
                            rm_status_text(status) + ")");
    progress_loaded(in, r.offset);
  }
  progress_end();
  if (const int status = t.end()) return failure(file.c_str(), "end transaction", status);
  return 0;
}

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
  static const char *const suffixes[] = {"", "-wal", "-shm", "-journal"};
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
// umask.
struct save_output {
  std::FILE *out = nullptr;
  std::string shown, target, temp;  // the name as given, the file replaced, the file written
  bool streamed = false;
  int error = 0;  // errno of the first failed write

  // Opens the output for the target as given, `replaced` being the file it
  // names (follow_links); false, with a message, when it cannot be written.
  bool open(const std::string &name, const std::string &replaced) {
    shown = name;
    if (name == "-") {
      out = stdout;
      streamed = true;
      return true;
    }
    target = replaced;
    struct stat about {};
    if (stat(target.c_str(), &about) != 0) {
      if (errno != ENOENT) return refuse(std::strerror(errno));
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
    if (ok && !streamed && fsync(fileno(out)) != 0) ok = false, error = errno;
    if (out != stdout) {
      if (std::fclose(out) != 0 && ok) ok = false, error = errno;
      out = nullptr;
    }
    if (ok && !streamed) {
      if (rename(temp.c_str(), target.c_str()) != 0) {
        ok = false, error = errno;
      } else {
        temp.clear();
        sync_folder_of(target);  // the rename itself reaches the disk before save returns
      }
    }
    if (!ok)
      std::fprintf(stderr, "rmutil: %s: write failed: %s%s\n", shown.c_str(), std::strerror(error),
                   streamed ? "; the output has no end mark" : "; nothing saved");
    return ok;
  }

  ~save_output() {
    if (out && out != stdout) std::fclose(out);
    if (!temp.empty()) std::remove(temp.c_str());
  }

 private:
  bool refuse(const char *why) {
    std::fprintf(stderr, "rmutil: %s: %s; nothing saved\n", shown.c_str(), why);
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
    return refuse(std::strerror(e));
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
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat now {};
    if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode)) {  // replaced by a file meanwhile
      ::close(fd);
      return open_beside(&now);
    }
    streamed = true;
    return take_stream(fd);
  }

  // A regular file (`old`, or null for a new one): a temporary file beside it.
  bool open_beside(const struct stat *old) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : target.substr(0, slash + 1);
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
      temp = folder + ".rmutil-save-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
      // Private until it has the old file's owner and permissions.
      const int fd =
          ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) break;
      if (old && !take_over(fd, *old)) {
        const int e = errno;
        ::close(fd);
        std::remove(temp.c_str());
        errno = e;
        break;
      }
      if (take_stream(fd)) return true;
      std::remove(temp.c_str());
      temp.clear();
      return false;
    }
    temp.clear();
    std::fprintf(stderr, "rmutil: %s: cannot write beside it: %s; nothing saved\n", shown.c_str(),
                 std::strerror(errno));
    return false;
  }

  // Gives the new file the old one's owner and group where this process may,
  // then its permission bits (the set-id bits only with the owner kept).
  static bool take_over(int fd, const struct stat &old) {
    const bool owner = fchown(fd, old.st_uid, old.st_gid) == 0;
    if (!owner) {
      // Failing that, the group alone; else it stays this process's.
      [[maybe_unused]] const int group = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    return fchmod(fd, old.st_mode & (owner ? 07777 : 0777)) == 0;
  }
};

int cmd_save(int argc, char **argv) {
  if (argc != 4 && argc != 6) return usage("save takes a file, a sequential file and --key N");
  long key_number = -1;
  if (argc == 6 &&
      (std::strcmp(argv[4], "--key") != 0 || !parse_number(argv[5], 0, 118, &key_number)))
    return usage("bad --key");
  const std::string file = argv[2], target = argv[3];
  open_file f;
  if (const int status = f.open(file.c_str(), -2)) return failure(file.c_str(), "open", status);
  std::string replaced;
  if (target != "-") {
    if (!follow_links(target, &replaced)) {
      std::fprintf(stderr, "rmutil: %s: %s; nothing saved\n", target.c_str(), std::strerror(errno));
      return EXIT_FAILURE_STATUS;
    }
    if (is_record_file_or_companion(file, replaced)) {
      std::fprintf(stderr,
                   "rmutil: %s: is the record file or one of its companion files; "
                   "nothing saved\n",
                   target.c_str());
      return EXIT_FAILURE_STATUS;
    }
  }
  save_output output;
  if (!output.open(target, replaced)) return EXIT_FAILURE_STATUS;
  // One read transaction from the first record to the last: the file as it
  // stood when the first record was read, whatever others commit meanwhile.
  transaction t;
  if (const int status = t.begin()) return failure(file.c_str(), "begin transaction", status);
  std::vector<uint8_t> record(MAX_RECORD);
  char key[256];
  const bool keyed = key_number >= 0;
  uint16_t op = keyed ? 12 : 33;
  int16_t status = 0;
  for (;;) {
    uint16_t length = MAX_RECORD;
    status = rm_call(op, f.block, record.data(), &length, key,
                     static_cast<int16_t>(keyed ? key_number : 0));
    if (status || !output.put(record.data(), length)) break;
    progress_saved(output.out, f.block);
    op = keyed ? 6 : 24;
  }
  progress_end();
  t.end();
  if (status != 0 && status != RM_END_OF_FILE)
    return failure(file.c_str(), keyed ? "get" : "step", status);
  return output.finish() ? 0 : EXIT_FAILURE_STATUS;
}

int cmd_check(int argc, char **argv) {
  if (argc != 3) return usage("check takes one file");
  std::vector<std::string> problems;
  if (const int status = rm_check_file(argv[2], &problems))
    return failure(argv[2], status == RM_OUT_OF_MEMORY ? "check" : "open", status);
  if (problems.empty()) {
    std::puts("ok");
    return 0;
  }
  for (const std::string &p : problems) std::printf("%s: %s\n", argv[2], p.c_str());
  return 1;
}

int run_command(int argc, char **argv) {
  if (argc < 2) return usage(nullptr);
  const std::string command = argv[1];
  if (command == "create") return cmd_create(argc, argv);
  if (command == "stat") return cmd_stat(argc, argv);
  if (command == "load") return cmd_load(argc, argv);
  if (command == "save") return cmd_save(argc, argv);
  if (command == "check") return cmd_check(argc, argv);
  if (command == "--help" || command == "-h") {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (command == "--version") {
    std::puts("rmutil (Vantrel) " VANTREL_VERSION);
    return 0;
  }
  usage(("unknown command: " + command).c_str());
  return EXIT_FAILURE_STATUS;
}

}  // namespace

int rmutil_main(int argc, char **argv) {
  try {
    return run_command(argc, argv);
  } catch (const std::bad_alloc &) {
    // Memory ran out in rmutil's own code (a request that runs out answers 88
    // itself): the same report. On the way here the destructors aborted a
    // load's transaction and removed a save's temporary file.
    try {
      progress_end();
    } catch (const std::bad_alloc &) {
    }
    return failure(argc > 2 ? argv[2] : "rmutil", argc > 1 ? argv[1] : "start", RM_OUT_OF_MEMORY);
  }
}
