// vtrel-accounts: makes the account file bbsusr.dat of the current folder
// from a plain list of accounts, and lists one back in the same form
// (tools/account_list.h), so that an operator needs no program of their own
// to start a file, nor the record's layout to read one.
//
//   vtrel-accounts make LIST|- [--replace]
//   vtrel-accounts list
//
// make reads the whole list first: a list with a bad line is refused whole,
// each bad line named, before anything is made. The file is then built
// beside its name, in the account file's layout (a record of 338 bytes; key
// 0 the user id, 30 bytes, a text without regard to case; key 1 the class, 16
// bytes, duplicates allowed), filled in one transaction, checked, and
// renamed into place (rm_build_file): a failure leaves no file, or the old
// one as it was. An account file that exists is replaced only with
// --replace, and only when no process has it open; anything but a file at
// its name (a folder) is refused, with or without it. Every byte of a
// record but its three fields is zero.
//
// list walks the file in key 0 order, read-only, and writes each account as
// a list line in the locale's charset; an account whose id or class holds a
// byte that a list cannot show, or whose id begins with '#', is left out and
// named on standard error.
//
// Exit status: 0 done; 1 list left accounts out (the others are listed); 2 a
// usage error, a list with bad lines, or a failure (a record-manager
// status, a file that cannot be read, standard output or standard error
// that cannot be written). Messages name the file, the line where there is
// one, what failed, the cause and the next step.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "account/account.h"
#include "platform/charset.h"
#include "recman/client.h"
#include "recman/companions.h"
#include "recman/layout.h"
#include "recman/operations.h"
#include "recman/recman.h"
#include "recman/status.h"
#include "tools/account_list.h"
#include "version.h"

namespace {

constexpr int DONE = 0, LEFT_OUT = 1, FAILED = 2;
constexpr const char *ACCOUNT_FILE = "bbsusr.dat";
constexpr size_t FAULTS_SHOWN = 10;

const char USAGE[] =
    "usage: vtrel-accounts make LIST|- [--replace]\n"
    "       vtrel-accounts list\n"
    "       vtrel-accounts --help | -h | --version\n"
    "make: makes the account file bbsusr.dat in the current folder from LIST (- for\n"
    "standard input), one account a line: the user id, a tab, the class, a tab and\n"
    "the balance, in the locale's character set; a line that begins with # is a\n"
    "comment. --replace replaces an account file that is there.\n"
    "list: writes every account of bbsusr.dat in the same form to standard output.\n"
    "  vtrel-accounts make accounts.txt\n"
    "  vtrel-accounts list > accounts.txt\n"
    "Exit status: 0 done, 1 list left out accounts it cannot show (each named),\n"
    "2 a usage error, a list with bad lines (each named; nothing made) or a failure.\n";

bool output_failed = false;  // a write to standard error failed

__attribute__((format(printf, 1, 2))) void say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (std::vfprintf(stderr, format, args) < 0 || std::ferror(stderr)) output_failed = true;
  va_end(args);
}

int usage_error(const std::string &problem) {
  say("vtrel-accounts: %s\nTry 'vtrel-accounts --help'.\n", problem.c_str());
  return FAILED;
}

// A name as messages show it: a control byte as '?'.
std::string shown(const std::string &name) {
  std::string out = name;
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// A stored id as messages show it: in the locale's charset, each control
// and each character the charset lacks as '?'.
std::string shown_stored(const char *text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char glyph[CHARSET_GLYPH_BYTES];
    const int n = c >= 0x20 && c != 0x7F ? charset_glyph(c, glyph) : 0;
    out.append(n > 0 ? glyph : "?", n > 0 ? static_cast<size_t>(n) : 1);
  }
  return out;
}

// "status N (TEXT)", the system's cause and what the record manager found.
std::string status_words(int status) {
  std::string words = "status " + std::to_string(status) + " (" + rm_status_text(status) + ")";
  if (const int cause = rm_last_os_error()) words += std::string(": ") + std::strerror(cause);
  if (*rm_last_detail()) words += std::string("; ") + rm_last_detail();
  return words;
}

// What to do after a failure of the record manager with this status.
const char *next_step(int status) {
  switch (status) {
    case RM_DISK_FULL:
      return "; free space and run again";
    case RM_ACCESS_DENIED:
      return "; check the permissions of bbsusr.dat and of this folder";
    case RM_FILE_IN_USE:
      return "; another process has bbsusr.dat open (the host, a vtrel run): let it end, then "
             "run again";
    case RM_OUT_OF_MEMORY:
      return "; free memory and run again";
    case RM_FILE_NOT_FOUND:
      return "; run vtrel-accounts in the host's directory, or make the file there first "
             "(vtrel-accounts make LIST)";
    default:
      return "";
  }
}

int failed(const char *what, int status, const char *outcome) {
  say("vtrel-accounts: %s: %s failed: %s%s%s\n", ACCOUNT_FILE, what, status_words(status).c_str(),
      outcome, next_step(status));
  return FAILED;
}

// --- make ---------------------------------------------------------------------------

// The list's bytes into *text; false after saying why there are none.
bool read_list(const std::string &name, std::string *text) {
  std::FILE *in = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
  const std::string shown_name = name == "-" ? "standard input" : shown(name);
  if (!in) {
    say("vtrel-accounts: %s: cannot open the list: %s; nothing made\n", shown_name.c_str(),
        std::strerror(errno));
    return false;
  }
  struct stat info {};
  if (fstat(fileno(in), &info) == 0 && S_ISDIR(info.st_mode)) {
    say("vtrel-accounts: %s: a folder, not a list; nothing made\n", shown_name.c_str());
    std::fclose(in);
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text->append(buffer, n);
  const bool read_all = !std::ferror(in);
  const int error = errno;
  if (in != stdin) std::fclose(in);
  if (!read_all)
    say("vtrel-accounts: %s: cannot read the list: %s; nothing made\n", shown_name.c_str(),
        std::strerror(error ? error : EIO));
  return read_all;
}

void put16(uint8_t *p, unsigned v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The account file's layout, as the data of Create.
std::vector<uint8_t> account_layout() {
  struct key_segment {
    unsigned position, length, flags;
  };
  const key_segment keys[] = {
      {1, ACCOUNT_LIST_KEY_BYTES, SEG_EXTENDED | SEG_NOCASE},
      {257, 16, SEG_EXTENDED | SEG_NOCASE | SEG_DUPLICATES | SEG_MODIFIABLE},
  };
  std::vector<uint8_t> block(LAYOUT_HEADER_BYTES + LAYOUT_SEGMENT_BYTES * std::size(keys), 0);
  put16(block.data(), USER_ACCOUNT_LENGTH);
  put16(block.data() + 2, 4096);
  put16(block.data() + 4, static_cast<unsigned>(std::size(keys)));
  uint8_t *segment = block.data() + LAYOUT_HEADER_BYTES;
  for (const key_segment &k : keys) {
    put16(segment, k.position);
    put16(segment + 2, k.length);
    put16(segment + 4, k.flags);
    segment[10] = TYPE_ZSTRING;
    segment += LAYOUT_SEGMENT_BYTES;
  }
  return block;
}

struct fill_context {
  const account_list *list;
  const std::string *list_name;
  const char *outcome;    // what a failure leaves: "; nothing made..."
  bool reported = false;  // the fill has said why it failed
};

// Puts every listed account into the new file, in one transaction: all of
// them or none, and one sync for the whole list instead of one per account.
int fill_accounts(const char *new_name, void *context) {
  fill_context &f = *static_cast<fill_context *>(context);
  uint8_t block[128] = {};
  std::string name = new_name;
  int status = rm_call(RM_OP_OPEN, block, nullptr, nullptr, name.data(), 0);
  if (status) return status;
  status = rm_call(RM_OP_BEGIN, nullptr, nullptr, nullptr, nullptr, 0);
  bool in_transaction = status == 0;
  for (size_t i = 0; status == 0 && i < f.list->accounts.size(); ++i) {
    const listed_account &a = f.list->accounts[i];
    user_account record = account_list_record(a);
    uint16_t length = USER_ACCOUNT_LENGTH;
    char key[256];
    status = rm_call(RM_OP_INSERT, block, &record, &length, key, 0);
    if (status) {
      f.reported = true;
      say("vtrel-accounts: %s: insert of line %u of %s failed: %s%s%s\n", ACCOUNT_FILE, a.line,
          f.list_name->c_str(), status_words(status).c_str(), f.outcome, next_step(status));
    }
  }
  if (in_transaction) {
    // End commits every insert at once; a failure there (a full disk) is
    // the build's, said by the caller with the file's name.
    const int ended = status ? rm_call(RM_OP_ABORT, nullptr, nullptr, nullptr, nullptr, 0)
                             : rm_call(RM_OP_END, nullptr, nullptr, nullptr, nullptr, 0);
    if (!status) status = ended;
  }
  const int closed = rm_call(RM_OP_CLOSE, block, nullptr, nullptr, nullptr, 0);
  return status ? status : closed;
}

int refuse_list(const std::string &name, const account_list &list) {
  size_t named = 0;
  for (const list_fault &f : list.faults) {
    if (named++ == FAULTS_SHOWN) break;
    say("vtrel-accounts: %s, line %u: %s\n", name.c_str(), f.line, f.why.c_str());
  }
  if (list.faults.size() > FAULTS_SHOWN)
    say("vtrel-accounts: %s: and %zu more lines like these\n", name.c_str(),
        list.faults.size() - FAULTS_SHOWN);
  if (list.faults.size() == 1 && list.faults[0].whole)
    say("vtrel-accounts: %s: nothing made\n", name.c_str());
  else
    say("vtrel-accounts: %s: nothing made: put each line named right, or delete it, and run "
        "again\n",
        name.c_str());
  return FAILED;
}

int make(const std::string &list_name, bool replace) {
  const std::string name = list_name == "-" ? "standard input" : shown(list_name);
  std::string text;
  if (!read_list(list_name, &text)) return FAILED;
  account_list list;
  account_list_read(text, &list);
  if (!list.faults.empty()) return refuse_list(name, list);
  if (list.accounts.empty()) {
    say("vtrel-accounts: %s: holds no account, and vtrel stops at an empty account file; "
        "nothing made\n",
        name.c_str());
    return FAILED;
  }
  // Something other than a file at the account file's name (a folder, say)
  // is no account file that --replace could replace.
  if (const char *kind = rm_not_a_file(ACCOUNT_FILE, true)) {
    say("vtrel-accounts: %s: is %s, not an account file; nothing made; move it away, or run "
        "vtrel-accounts in the host's directory\n",
        ACCOUNT_FILE, kind);
    return FAILED;
  }
  const std::vector<uint8_t> layout = account_layout();
  const char *outcome = replace ? "; nothing made, the old file kept as it was" : "; nothing made";
  fill_context context{&list, &name, outcome};
  const int status =
      rm_build_file(ACCOUNT_FILE, layout.data(), static_cast<uint16_t>(layout.size()), replace,
                    fill_accounts, &context);
  if (status == 0) return DONE;
  if (context.reported) return FAILED;
  if (status == RM_FILE_EXISTS) {
    say("vtrel-accounts: %s: an account file is here already; nothing made; add --replace to "
        "replace it (vtrel-accounts list > accounts.txt keeps its accounts first)\n",
        ACCOUNT_FILE);
    return FAILED;
  }
  return failed("make", status, outcome);
}

// --- list ---------------------------------------------------------------------------

int list() {
  uint8_t block[128] = {};
  std::string name = ACCOUNT_FILE;
  int status = rm_call(RM_OP_OPEN, block, nullptr, nullptr, name.data(), -2);
  if (status) return failed("open", status, "");
  std::vector<uint8_t> record(65535);
  size_t left_out = 0;
  std::string line, why;
  int write_error = 0;  // errno of a write that failed, the first
  for (uint16_t op = RM_OP_GET_FIRST;; op = RM_OP_GET_NEXT) {
    uint16_t length = static_cast<uint16_t>(record.size());
    char key[256];
    status = rm_call(op, block, record.data(), &length, key, 0);
    if (status == RM_END_OF_FILE || (op == RM_OP_GET_FIRST && status == RM_KEY_NOT_FOUND)) {
      status = 0;
      break;
    }
    if (status) break;
    user_account a{};
    std::memcpy(&a, record.data(), length < sizeof a ? length : sizeof a);
    if (length != USER_ACCOUNT_LENGTH)
      why = "its stored record has " + std::to_string(length) + " bytes, not 338";
    if (length != USER_ACCOUNT_LENGTH || !account_list_line(a, &line, &why)) {
      ++left_out;
      say("vtrel-accounts: %s: the account \"%s\" left out: %s (rmutil save keeps every byte "
          "of it)\n",
          ACCOUNT_FILE, shown_stored(a.user_id, account_id_length(a)).c_str(), why.c_str());
      continue;
    }
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
      write_error = errno ? errno : EIO;
      break;
    }
  }
  rm_call(RM_OP_CLOSE, block, nullptr, nullptr, nullptr, 0);
  if (status) return failed("read", status, "; the list is not whole");
  errno = 0;
  if (!write_error && (std::fflush(stdout) != 0 || std::ferror(stdout)))
    write_error = errno ? errno : EIO;
  if (write_error) {
    say("vtrel-accounts: standard output: write failed: %s; the list is not whole\n",
        std::strerror(write_error));
    return FAILED;
  }
  if (left_out) {
    say("vtrel-accounts: %s: %zu %s left out of the list, each named above\n", ACCOUNT_FILE,
        left_out, left_out == 1 ? "account" : "accounts");
    return LEFT_OUT;
  }
  return DONE;
}

// --- the command line ---------------------------------------------------------------

int print(const char *text) {
  errno = 0;
  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) return DONE;
  say("vtrel-accounts: standard output: write failed: %s\n", std::strerror(errno ? errno : EIO));
  return FAILED;
}

bool is(const char *arg, const char *word) {
  return std::strcmp(arg, word) == 0;
}

int run(int argc, char **argv) {
  std::vector<std::string> operands;
  bool options = true, replace = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (options && is(arg, "--")) {
      options = false;
    } else if (options && (is(arg, "--help") || is(arg, "-h"))) {
      return print(USAGE);
    } else if (options && is(arg, "--version")) {
      return print("vtrel-accounts (Vantrel) " VANTREL_VERSION "\n");
    } else if (options && is(arg, "--replace")) {
      replace = true;
    } else if (options && arg[0] == '-' && arg[1]) {
      return usage_error("unknown option " + shown(arg));
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.empty()) return usage_error("no command given: make LIST, or list");
  const std::string command = operands[0];
  if (command == "make") {
    if (operands.size() != 2)
      return usage_error(operands.size() < 2 ? "make needs the list to make the file of"
                                             : "make takes one list");
    return make(operands[1], replace);
  }
  if (command == "list") {
    if (operands.size() != 1) return usage_error("list takes no file: it lists bbsusr.dat here");
    if (replace) return usage_error("--replace goes with make");
    return list();
  }
  return usage_error("unknown command " + shown(command) + " (make or list)");
}

}  // namespace

int main(int argc, char **argv) {
  rm_install();
  int status;
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc &) {
    say("vtrel-accounts: not enough memory to read the list; free memory and run again; "
        "nothing made\n");
    status = FAILED;
  }
  if (std::fflush(stderr) != 0 || output_failed) status = FAILED;
  return status;
}
