// The record manager against a model: random sequences of every request
// (inserts, updates with and without key changes, deletes, every get and its
// key-only form, every step, Get Position, Get Direct, Stat, transactions
// ended and aborted) through two position blocks on one file, checked after
// every request against a plain in-memory model of what the file holds and
// must answer: the status, the whole data and key buffers, the returned length
// and the position mirrored in the block. In the second test another process
// commits changes between the requests, at random moments, on the test's
// word through a pipe, so that the model knows each change exactly.
//
// The files cover every kind of key (segmented, duplicates, modifiable or
// not, descending, case-insensitive, zstring, integer, unsigned) and
// variable-length records; key values come from small sets, so that
// duplicate-key refusals and conflicts are frequent.
//
// A failure names its seed and request, and the shortest sequence of requests
// found that fails the same way. Environment:
//   VANTREL_MODEL_SEED=N     runs seed N only (a replay)
//   VANTREL_MODEL_SEEDS=N    runs seeds 1 to N (default 16)
//   VANTREL_MODEL_SECONDS=S  each test runs seeds from a random start for S
//                            seconds (scripts/fuzz), 1000 requests each
//   VANTREL_MODEL_STEPS=N    requests per seed (default 400)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "recman/status.h"
#include "recman_helpers.h"
#include "test_helpers.h"

namespace {

constexpr uint16_t REOPEN = 1000;  // the test's own: a block is closed and opened again

constexpr size_t DATA_BYTES = 4096, KEY_BYTES = 256;
const char *const FILE_NAME = "model.dat";

bool is_get(uint16_t op) {
  const uint16_t base = op >= RM_OP_KEY_ONLY ? op - RM_OP_KEY_ONLY : op;
  return base >= RM_OP_GET_EQUAL && base <= RM_OP_GET_LAST;
}
bool is_step(uint16_t op) {
  return op == RM_OP_STEP_NEXT || op == RM_OP_STEP_FIRST || op == RM_OP_STEP_LAST ||
         op == RM_OP_STEP_PREVIOUS;
}

std::string op_name(uint16_t op) {
  if (op == REOPEN) return "Close and Open";
  if (op >= RM_OP_KEY_ONLY + RM_OP_GET_EQUAL && op <= RM_OP_KEY_ONLY + RM_OP_GET_LAST)
    return op_name(op - RM_OP_KEY_ONLY) + " (key only)";
  const char *words = rm_operation_words(op);
  return words ? words : "operation " + std::to_string(op);
}

// Bytes as a quoted text: printable ASCII as it is, the rest as \xHH.
std::string shown(const std::string &bytes, size_t limit = 64) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out += '"';
  if (bytes.size() > limit) out += "...";
  return out;
}

uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

// ---------------------------------------------------------------------------
// The files: layouts, and the values the generator puts in each segment.
// ---------------------------------------------------------------------------

struct model_segment {
  uint16_t position;  // 1-based
  uint16_t length;
  uint16_t flags;                   // SEG_BINARY, SEG_DESCENDING, SEG_NOCASE as given at create
  uint8_t ext_type;                 // 0: no extended type given
  std::vector<std::string> values;  // what the generator puts there
  uint8_t type() const {
    return ext_type ? ext_type : (flags & SEG_BINARY) ? TYPE_UNSIGNED : TYPE_STRING;
  }
};

struct model_key {
  bool duplicates, modifiable;
  std::vector<model_segment> segments;
};

struct model_layout {
  const char *name;
  uint16_t record_length;  // of every record, or of the fixed part
  bool variable;
  uint16_t longest;  // the longest record the generator makes
  std::vector<model_key> keys;
};

// Every text of `length` bytes over the alphabet.
std::vector<std::string> texts(const std::string &alphabet, size_t length) {
  std::vector<std::string> out{""};
  for (size_t i = 0; i < length; ++i) {
    std::vector<std::string> longer;
    for (const std::string &t : out)
      for (char c : alphabet) longer.push_back(t + c);
    out = std::move(longer);
  }
  return out;
}

// The numbers as little-endian bytes of the width.
std::vector<std::string> numbers(size_t width, std::initializer_list<int64_t> values) {
  std::vector<std::string> out;
  for (int64_t v : values) {
    std::string s(width, '\0');
    for (size_t i = 0; i < width; ++i)
      s[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
    out.push_back(s);
  }
  return out;
}

const std::vector<model_layout> &layouts() {
  static const std::vector<model_layout> all = {
      {"mixed",
       16,
       false,
       16,
       {
           // unique, not modifiable: a case-insensitive text and a binary byte
           {false,
            false,
            {{1, 2, SEG_NOCASE, 0, texts("aAb[", 2)},
             {3, 1, SEG_BINARY, 0, numbers(1, {1, 0x80, 0xFF})}}},
           // duplicates, modifiable: a descending integer and a case-insensitive zstring
           {true,
            true,
            {{4, 2, SEG_DESCENDING, TYPE_INTEGER, numbers(2, {0, 1, -1, -32768, 256})},
             {6, 3, SEG_NOCASE, TYPE_ZSTRING, texts(std::string("\0xXy", 4), 3)}}},
           // unique, modifiable: unsigned
           {false,
            true,
            {{9, 2, 0, TYPE_UNSIGNED,
              numbers(2, {0, 1, 2, 127, 128, 255, 256, 257, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF})}}},
           // duplicates, not modifiable: a descending text
           {true, false, {{11, 1, SEG_DESCENDING, 0, texts("abc", 1)}}},
       }},
      {"unique keys",
       12,
       false,
       12,
       {
           {false, true, {{1, 4, 0, TYPE_ZSTRING, texts(std::string("\0mnM", 4), 4)}}},
           {false,
            false,
            {{5, 4, 0, TYPE_INTEGER,
              numbers(4, {INT32_MIN, -65536, -2, -1, 0, 1, 2, 255, 256, 65536, INT32_MAX - 1,
                          INT32_MAX})}}},
           {false,
            true,
            {{9, 1, 0, TYPE_INTEGER, numbers(1, {-128, -1, 0, 1, 127})},
             {10, 2, SEG_NOCASE | SEG_DESCENDING, 0, texts("zZ_", 2)}}},
       }},
      {"variable length",
       12,
       true,
       40,
       {
           {true, true, {{1, 3, SEG_NOCASE | SEG_DESCENDING, 0, texts("aBb_", 3)}}},
           {false,
            false,
            {{4, 8, 0, TYPE_INTEGER,
              numbers(8, {INT64_MIN, INT64_MIN + 1, -4294967296, -1, 0, 1, 255, 256, 4294967295,
                          4294967296, INT64_MAX - 1, INT64_MAX})}}},
           {true, false, {{12, 1, 0, TYPE_UNSIGNED, numbers(1, {0, 7, 0xFF})}}},
       }},
      {"one key",
       4,
       false,
       4,
       {
           {true,
            true,
            {{1, 1, 0, 0, texts("ab", 1)},
             {2, 2, SEG_BINARY | SEG_DESCENDING, 0, numbers(2, {0, 1, 0x100, 0xFFFF})}}},
       }},
  };
  return all;
}

std::vector<uint8_t> layout_block_of(const model_layout &layout) {
  std::vector<std::vector<key_segment>> keys;
  for (const model_key &k : layout.keys) {
    auto &segments = keys.emplace_back();
    const uint16_t key_flags =
        (k.duplicates ? SEG_DUPLICATES : 0) | (k.modifiable ? SEG_MODIFIABLE : 0);
    for (const model_segment &s : k.segments)
      segments.push_back(
          {s.position, s.length, static_cast<uint16_t>(s.flags | key_flags), s.ext_type});
  }
  return make_layout_block(layout.record_length, keys, layout.variable);
}

// ---------------------------------------------------------------------------
// The order of key values, from what each type means (not from the record
// manager's encoding).
// ---------------------------------------------------------------------------

uint8_t folded(const model_segment &s, uint8_t c) {
  return (s.flags & SEG_NOCASE) && c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c;
}

template <typename T>
int order(T a, T b) {
  return (a > b) - (a < b);
}

int compare_segment(const model_segment &s, const uint8_t *a, const uint8_t *b) {
  int r = 0;
  switch (s.type()) {
    case TYPE_INTEGER:
    case TYPE_UNSIGNED: {
      uint64_t x = 0, y = 0;
      for (int i = s.length - 1; i >= 0; --i) x = x << 8 | a[i], y = y << 8 | b[i];
      if (s.type() == TYPE_INTEGER) {
        const int unused = 64 - 8 * s.length;
        r = order(static_cast<int64_t>(x << unused) >> unused,
                  static_cast<int64_t>(y << unused) >> unused);
      } else {
        r = order(x, y);
      }
      break;
    }
    case TYPE_ZSTRING: {
      // The text before the first zero; a text sorts before its extensions.
      const size_t la = strnlen(reinterpret_cast<const char *>(a), s.length);
      const size_t lb = strnlen(reinterpret_cast<const char *>(b), s.length);
      for (size_t i = 0; i < std::min(la, lb) && !r; ++i)
        r = order(folded(s, a[i]), folded(s, b[i]));
      if (!r) r = order(la, lb);
      break;
    }
    default:
      for (size_t i = 0; i < s.length && !r; ++i) r = order(folded(s, a[i]), folded(s, b[i]));
      break;
  }
  return (s.flags & SEG_DESCENDING) ? -r : r;
}

// The key's value as a record holds it: its segments' bytes, one after the other.
size_t key_length(const model_key &k) {
  size_t n = 0;
  for (const model_segment &s : k.segments) n += s.length;
  return n;
}

std::string key_value(const model_key &k, const std::string &record) {
  std::string value;
  for (const model_segment &s : k.segments) value += record.substr(s.position - 1u, s.length);
  return value;
}

int compare_values(const model_key &k, const std::string &a, const std::string &b) {
  size_t at = 0;
  for (const model_segment &s : k.segments) {
    const int r = compare_segment(s, reinterpret_cast<const uint8_t *>(a.data()) + at,
                                  reinterpret_cast<const uint8_t *>(b.data()) + at);
    if (r) return r;
    at += s.length;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The model: what the file holds, and what each block holds.
// ---------------------------------------------------------------------------

struct model_record {
  uint64_t token;  // new with every committed state of the record, never reused
  std::string data;
  std::vector<int64_t> sequences;  // per key: its place among duplicates (0 for unique keys)
};

struct model_file {
  std::map<int64_t, model_record> records;  // by position
  int64_t next_position = 1, next_sequence = 1;
};

struct model_block {
  // The current record as the block read it.
  bool has_current = false;
  int64_t position = 0;
  uint64_t token = 0;
  std::string data;
  // Set by an abort for a record the block still holds as the file does: whether
  // its next update or delete goes through or answers 80 is left open.
  bool either_after_abort = false;
  // Where steps go on from.
  bool has_physical = false;
  int64_t physical = 0;
  // The block's place in a key's order.
  bool keyed = false;
  int key_no = 0;
  std::string key_value;
  int64_t key_sequence = 0;
};

// One entry of a key's index.
struct entry {
  std::string value;
  int64_t sequence;
  int64_t position;
};

// A change that the other process makes: Insert, or Get Direct at the position
// and then Update or Delete.
struct peer_change {
  uint16_t op;
  uint32_t position;
  std::string data;
};

// One request of the sequence, as it is sent.
struct request {
  int who = 0;  // 0, 1: the blocks; PEER; CHECKER
  uint16_t op = 0;
  int16_t key_number = 0;
  std::string data;                  // the data buffer's first bytes
  uint16_t length = 0;               // the data length passed
  std::string key;                   // the key buffer's first bytes
  uint8_t fill = 0;                  // the rest of both buffers
  std::vector<peer_change> changes;  // the other process's, in order
  uint16_t peer_end = 0;             // 0: one change alone; END or ABORT: one transaction
};
constexpr int PEER = 2, CHECKER = 3;

std::string describe(const request &q) {
  if (q.who == CHECKER) return "rm_check_file";
  if (q.who == PEER) {
    std::string text = "other process:";
    if (q.peer_end) text += " Begin;";
    for (const peer_change &c : q.changes) {
      text += " " + op_name(c.op);
      if (c.op != RM_OP_INSERT) text += " at " + std::to_string(c.position);
      if (c.op != RM_OP_DELETE)
        text += " " + shown(c.data) + " (" + std::to_string(c.data.size()) + ")";
      text += ";";
    }
    if (q.peer_end) text += " " + op_name(q.peer_end);
    return text;
  }
  std::string text = std::string(q.who == 0 ? "A " : "B ") + op_name(q.op);
  const uint16_t base = q.op >= RM_OP_KEY_ONLY && q.op < REOPEN ? q.op - RM_OP_KEY_ONLY : q.op;
  if (q.op == RM_OP_INSERT || is_get(q.op) || q.op == RM_OP_GET_DIRECT)
    text += " key " + std::to_string(q.key_number);
  if (q.op == RM_OP_INSERT || q.op == RM_OP_UPDATE)
    text += " " + shown(q.data) + " (" + std::to_string(q.length) + ")";
  if (q.op == RM_OP_GET_DIRECT)
    text += " at " + std::to_string(get32(reinterpret_cast<const uint8_t *>(q.data.data())));
  if (base >= RM_OP_GET_EQUAL && base <= RM_OP_GET_LESS_EQUAL && base != RM_OP_GET_NEXT &&
      base != RM_OP_GET_PREVIOUS)
    text += " value " + shown(q.key);
  if ((is_get(q.op) || is_step(q.op) || q.op == RM_OP_GET_DIRECT || q.op == RM_OP_STAT ||
       q.op == RM_OP_GET_POSITION) &&
      q.length != DATA_BYTES)
    text += " room " + std::to_string(q.length);
  return text;
}

// What went wrong: `symptom` says it briefly and is the same for every sequence
// that fails in the same way.
struct failure {
  size_t step;
  std::string symptom;
  std::string detail;
};

// Where two buffers first differ, with some bytes of each from there.
std::string difference(const std::string &expected, const std::string &actual) {
  size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  return "from byte " + std::to_string(i) + ": model " + shown(expected.substr(i, 24), 24) +
         ", record manager " + shown(actual.substr(i, 24), 24);
}

// ---------------------------------------------------------------------------
// The other process: a block of its own on the file, doing what the pipe says.
// ---------------------------------------------------------------------------

class peer_process {
 public:
  static constexpr uint16_t QUIT = 2000;
  struct reply {
    int16_t status = -1;
    uint32_t position = 0;  // an insert's, from Get Position
    std::string data;       // the record that Get Direct read
  };

  peer_process() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    old_pipe_ = signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      serve(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~peer_process() {
    ask(QUIT, 0, "");
    close(to_);
    close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    signal(SIGPIPE, old_pipe_);
  }
  peer_process(const peer_process &) = delete;
  peer_process &operator=(const peer_process &) = delete;

  bool running() const { return pid_ > 0; }

  reply ask(uint16_t op, uint32_t position, const std::string &data) {
    reply r;
    uint8_t head[8];
    std::memcpy(head, &op, 2);
    std::memcpy(head + 2, &position, 4);
    const uint16_t length = static_cast<uint16_t>(data.size());
    std::memcpy(head + 6, &length, 2);
    if (!write_all(to_, head, 8) || !write_all(to_, data.data(), data.size())) return r;
    if (!read_all(from_, head, 8)) return r;
    uint16_t n = 0;
    std::memcpy(&r.status, head, 2);
    std::memcpy(&r.position, head + 2, 4);
    std::memcpy(&n, head + 6, 2);
    r.data.resize(n);
    if (!read_all(from_, r.data.data(), n)) r.status = -1;
    return r;
  }

 private:
  static bool write_all(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n) {
      const ssize_t w = write(fd, c, n);
      if (w <= 0) return false;
      c += w, n -= static_cast<size_t>(w);
    }
    return true;
  }
  static bool read_all(int fd, void *p, size_t n) {
    char *c = static_cast<char *>(p);
    while (n) {
      const ssize_t r = read(fd, c, n);
      if (r <= 0) return false;
      c += r, n -= static_cast<size_t>(r);
    }
    return true;
  }

  // The child's loop; it ends with the pipe or the quit request.
  [[noreturn]] static void serve(int in, int out) {
    uint8_t block[128] = {};
    std::vector<uint8_t> data(DATA_BYTES);
    char key[KEY_BYTES] = {};
    for (;;) {
      uint8_t head[8];
      uint16_t op = 0, length = 0;
      uint32_t position = 0;
      if (!read_all(in, head, 8)) _exit(0);
      std::memcpy(&op, head, 2);
      std::memcpy(&position, head + 2, 4);
      std::memcpy(&length, head + 6, 2);
      std::string body(length, '\0');
      if (!read_all(in, body.data(), length)) _exit(0);
      if (op == QUIT) _exit(0);
      int16_t status = 0;
      uint32_t inserted = 0;
      std::string read_back;
      uint16_t n = 0;
      switch (op) {
        case RM_OP_OPEN:
          std::memset(key, 0, sizeof key);
          std::memcpy(key, body.data(), std::min<size_t>(body.size(), 255));
          status = rm_call(RM_OP_OPEN, block, nullptr, nullptr, key, 0);
          break;
        case RM_OP_INSERT:
          std::memcpy(data.data(), body.data(), body.size());
          n = length;
          status = rm_call(RM_OP_INSERT, block, data.data(), &n, key, 0);
          if (status == 0) {
            n = 4;
            if (rm_call(RM_OP_GET_POSITION, block, data.data(), &n, key, 0) == 0)
              inserted = get32(data.data());
          }
          break;
        case RM_OP_UPDATE:
        case RM_OP_DELETE:
          std::memcpy(data.data(), &position, 4);
          n = DATA_BYTES;
          status = rm_call(RM_OP_GET_DIRECT, block, data.data(), &n, key, 0);
          if (status != 0) break;
          read_back.assign(reinterpret_cast<const char *>(data.data()), n);
          std::memcpy(data.data(), body.data(), body.size());
          n = length;
          status = rm_call(op, block, op == RM_OP_UPDATE ? data.data() : nullptr, &n, key, 0);
          break;
        default:  // Close, Begin, End, Abort
          n = 0;
          status = rm_call(op, block, nullptr, &n, key, 0);
          break;
      }
      std::memcpy(head, &status, 2);
      std::memcpy(head + 2, &inserted, 4);
      const uint16_t back = static_cast<uint16_t>(read_back.size());
      std::memcpy(head + 6, &back, 2);
      if (!write_all(out, head, 8) || !write_all(out, read_back.data(), back)) _exit(0);
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  void (*old_pipe_)(int) = SIG_DFL;
};

// ---------------------------------------------------------------------------
// One run: a fresh file, two blocks (and the other process's), requests
// performed and checked against the model.
// ---------------------------------------------------------------------------

// What the model answers to a request. `also` lists other statuses that are
// as right, where nothing fixes the order of the checks: each of them is a
// refusal that leaves everything as it was.
struct outcome {
  int16_t status = 0;
  std::vector<int16_t> also;
  std::string data, key;  // both buffers after `status`
  uint16_t length = 0;    // the returned length after `status`
  std::function<void()> apply;
};

class model_run {
 public:
  const model_layout &layout;
  model_file file;
  model_block blocks[2];
  bool in_transaction = false;
  std::vector<std::string> log;  // every request performed, with its answer

  model_run(const model_layout &l, peer_process *peer) : layout(l), peer_(peer) {}
  ~model_run() {
    // Whatever happened, nothing of this run stays open.
    uint16_t n = 0;
    rm_call(RM_OP_ABORT, real_[0], nullptr, &n, nullptr, 0);
    for (auto &b : real_)
      if (get32(b) != 0) rm_call(RM_OP_CLOSE, b, nullptr, nullptr, nullptr, 0);
    if (peer_ && peer_open_) {
      peer_->ask(RM_OP_ABORT, 0, "");
      peer_->ask(RM_OP_CLOSE, 0, "");
    }
  }

  // Creates the file and opens the blocks.
  std::optional<failure> start() {
    if (const int16_t s = create_file(FILE_NAME, layout_block_of(layout)))
      return failure{0, "create", "Create answers " + std::to_string(s)};
    for (int i = 0; i < 2; ++i)
      if (const int16_t s = open_block(i))
        return failure{0, "open", "Open answers " + std::to_string(s)};
    if (peer_) {
      const auto r = peer_->ask(RM_OP_OPEN, 0, FILE_NAME);
      if (r.status != 0)
        return failure{0, "open", "the other process's Open answers " + std::to_string(r.status)};
      peer_open_ = true;
    }
    return std::nullopt;
  }

  std::optional<failure> perform(const request &q, size_t step) {
    if (q.who == CHECKER) return check(step);
    if (q.who == PEER) return perform_peer(q, step);
    if (q.op == REOPEN) return reopen(q.who, step);
    return perform_block(q, step);
  }

  // Index entries of key k in the key's order.
  std::vector<entry> index_of(size_t k) const {
    const model_key &key = layout.keys[k];
    std::vector<entry> out;
    for (const auto &[position, r] : file.records)
      out.push_back({key_value(key, r.data), r.sequences[k], position});
    std::sort(out.begin(), out.end(), [&](const entry &a, const entry &b) {
      const int c = compare_values(key, a.value, b.value);
      return c ? c < 0 : a.sequence < b.sequence;
    });
    return out;
  }

 private:
  int16_t open_block(int i) {
    char name[KEY_BYTES] = {};
    std::strcpy(name, FILE_NAME);
    blocks[i] = model_block{};
    return rm_call(RM_OP_OPEN, real_[i], nullptr, nullptr, name, 0);
  }

  bool length_fits(size_t n) const {
    return layout.variable ? n >= layout.record_length : n == layout.record_length;
  }
  bool valid_key(int16_t k) const { return k >= 0 && static_cast<size_t>(k) < layout.keys.size(); }

  // Whether a key whose value differs between the two records may not change.
  bool fixed_key_changes(const std::string &from, const std::string &to) const {
    for (const model_key &k : layout.keys)
      if (!k.modifiable && compare_values(k, key_value(k, from), key_value(k, to)) != 0)
        return true;
    return false;
  }
  // Whether another record than `self` has this value of unique key k.
  bool taken(size_t k, const std::string &value, int64_t self) const {
    const model_key &key = layout.keys[k];
    for (const auto &[position, r] : file.records)
      if (position != self && compare_values(key, key_value(key, r.data), value) == 0) return true;
    return false;
  }
  // Whether the record would take a unique key's value that another record has.
  bool takes_unique_value(const std::string &data, int64_t self) const {
    for (size_t k = 0; k < layout.keys.size(); ++k)
      if (!layout.keys[k].duplicates && taken(k, key_value(layout.keys[k], data), self))
        return true;
    return false;
  }

  // Where an insert may put its record: the file's next position, which an
  // abort takes back with the rest, or past every position ever given out, if
  // the record manager never gives one out twice.
  bool insert_position_fits(int64_t position) const {
    return position == file.next_position || position == given_out_ + 1;
  }
  // The file's changes, the same for every block and process.
  int64_t insert_record(const std::string &data, int64_t position) {
    model_record r{next_token_++, data, std::vector<int64_t>(layout.keys.size(), 0)};
    for (size_t k = 0; k < layout.keys.size(); ++k)
      if (layout.keys[k].duplicates) r.sequences[k] = file.next_sequence++;
    file.records[position] = std::move(r);
    file.next_position = position + 1;
    given_out_ = std::max(given_out_, position);
    return position;
  }
  void update_record(int64_t position, const std::string &data) {
    model_record &r = file.records.at(position);
    if (r.data == data) return;  // the record's own bytes: nothing is written
    for (size_t k = 0; k < layout.keys.size(); ++k) {
      const model_key &key = layout.keys[k];
      if (key.duplicates && compare_values(key, key_value(key, r.data), key_value(key, data)) != 0)
        r.sequences[k] = file.next_sequence++;  // to the end of its new group
    }
    r.data = data;
    r.token = next_token_++;
  }

  void make_current(model_block &b, int64_t position) {
    const model_record &r = file.records.at(position);
    b.has_current = true;
    b.position = position;
    b.token = r.token;
    b.data = r.data;
    b.either_after_abort = false;
    b.has_physical = true;
    b.physical = position;
  }
  void set_key_place(model_block &b, int k) {
    const model_record &r = file.records.at(b.position);
    b.keyed = true;
    b.key_no = k;
    b.key_value = key_value(layout.keys[static_cast<size_t>(k)], r.data);
    b.key_sequence = r.sequences[static_cast<size_t>(k)];
  }
  // Whether the block's current record is no longer as the block read it.
  bool conflict(const model_block &b) const {
    const auto it = file.records.find(b.position);
    return it == file.records.end() || it->second.token != b.token;
  }

  static void deliver(outcome &o, const std::string &record, uint16_t room) {
    const size_t n = std::min<size_t>(record.size(), room);
    o.data.replace(0, n, record, 0, n);
    o.length = static_cast<uint16_t>(n);
    o.status = record.size() > n ? RM_BUFFER_TOO_SHORT : RM_OK;
  }
  void deliver_key(outcome &o, size_t k, const std::string &record) const {
    const std::string value = key_value(layout.keys[k], record);
    o.key.replace(0, value.size(), value);
  }

  // A refusal: any of the statuses is a right answer, as nothing fixes the
  // order of the checks (the first is the usual one).
  static void refuse(outcome &o, std::vector<int16_t> statuses) {
    o.status = statuses.front();
    o.also.assign(statuses.begin() + 1, statuses.end());
  }

  // What the model answers to the request, given the buffers as sent.
  outcome expect(const request &q, const std::string &data, const std::string &key) {
    outcome o;
    o.data = data;
    o.key = key;
    o.length = q.length;
    model_block &b = blocks[q.who];
    if (q.op == RM_OP_INSERT)
      expect_insert(q, b, o);
    else if (q.op == RM_OP_UPDATE)
      expect_update(q, b, o);
    else if (q.op == RM_OP_DELETE)
      expect_delete(b, o);
    else if (is_get(q.op))
      expect_get(q, key, b, o);
    else if (is_step(q.op))
      expect_step(q, b, o);
    else if (q.op == RM_OP_GET_DIRECT)
      expect_get_direct(q, b, o);
    else if (q.op == RM_OP_GET_POSITION)
      expect_get_position(q, b, o);
    else if (q.op == RM_OP_STAT)
      expect_stat(q, o);
    else
      expect_transaction(q.op, o);
    return o;
  }

  void expect_insert(const request &q, model_block &b, outcome &o) {
    const std::string record = q.data.substr(0, q.length);
    std::vector<int16_t> refusals;
    if (!length_fits(record.size())) refusals.push_back(RM_BUFFER_TOO_SHORT);
    if (!valid_key(q.key_number)) refusals.push_back(RM_INVALID_KEY_NUMBER);
    if (refusals.empty() && takes_unique_value(record, 0)) refusals.push_back(RM_DUPLICATE_KEY);
    if (!refusals.empty()) return refuse(o, refusals);
    deliver_key(o, static_cast<size_t>(q.key_number), record);
    o.apply = [this, &b, record, k = q.key_number] {
      make_current(b, insert_record(record, inserted_at_));
      set_key_place(b, k);
    };
  }

  void expect_update(const request &q, model_block &b, outcome &o) {
    const std::string record = q.data.substr(0, q.length);
    const bool fits = length_fits(record.size());
    std::vector<int16_t> refusals;
    if (!b.has_current) refusals.push_back(RM_INVALID_POSITIONING);
    if (!fits) refusals.push_back(RM_BUFFER_TOO_SHORT);
    if (b.has_current) {
      if (fits && fixed_key_changes(b.data, record)) refusals.push_back(RM_KEY_NOT_MODIFIABLE);
      if (conflict(b))
        refusals.push_back(RM_CONFLICT);
      else if (refusals.empty() && takes_unique_value(record, b.position))
        refusals.push_back(RM_DUPLICATE_KEY);
    }
    if (!refusals.empty())
      refuse(o, refusals);
    else
      o.apply = [this, &b, record] {
        update_record(b.position, record);
        make_current(b, b.position);
        if (b.keyed) set_key_place(b, b.key_no);
      };
    if (b.has_current && b.either_after_abort && !conflict(b)) o.also.push_back(RM_CONFLICT);
    if (o.status == RM_OK && b.keyed) deliver_key(o, static_cast<size_t>(b.key_no), record);
  }

  void expect_delete(model_block &b, outcome &o) {
    if (!b.has_current) return refuse(o, {RM_INVALID_POSITIONING});
    if (conflict(b)) return refuse(o, {RM_CONFLICT});
    if (b.either_after_abort) o.also.push_back(RM_CONFLICT);
    o.apply = [this, &b] {
      file.records.erase(b.position);
      b.has_current = false;
      b.either_after_abort = false;
    };
  }

  void expect_get(const request &q, const std::string &sent_key, model_block &b, outcome &o) {
    const bool key_only = q.op >= RM_OP_KEY_ONLY;
    const uint16_t base = key_only ? q.op - RM_OP_KEY_ONLY : q.op;
    const bool from_place = base == RM_OP_GET_NEXT || base == RM_OP_GET_PREVIOUS;
    std::vector<int16_t> refusals;
    if (!valid_key(q.key_number)) refusals.push_back(RM_INVALID_KEY_NUMBER);
    if (from_place && !b.keyed) refusals.push_back(RM_INVALID_POSITIONING);
    if (from_place && b.keyed && b.key_no != q.key_number && valid_key(q.key_number))
      refusals.push_back(RM_DIFFERENT_KEY_NUMBER);
    if (!refusals.empty()) return refuse(o, refusals);
    const size_t k = static_cast<size_t>(q.key_number);
    const model_key &key = layout.keys[k];
    const std::vector<entry> index = index_of(k);
    const std::string wanted = sent_key.substr(0, key_length(key));
    // Each entry's place against the wanted value, or against the block's place.
    auto against = [&](const entry &e) {
      if (!from_place) return compare_values(key, e.value, wanted);
      const int c = compare_values(key, e.value, b.key_value);
      return c ? c : order(e.sequence, b.key_sequence);
    };
    const entry *found = nullptr;
    auto first = [&](auto take) {
      const auto it = std::find_if(index.begin(), index.end(), take);
      if (it != index.end()) found = &*it;
    };
    auto last = [&](auto take) {
      const auto it = std::find_if(index.rbegin(), index.rend(), take);
      if (it != index.rend()) found = &*it;
    };
    switch (base) {
      case RM_OP_GET_EQUAL:
        first([&](const entry &e) { return against(e) == 0; });
        break;
      case RM_OP_GET_NEXT:
      case RM_OP_GET_GREATER:
        first([&](const entry &e) { return against(e) > 0; });
        break;
      case RM_OP_GET_GREATER_EQUAL:
        first([&](const entry &e) { return against(e) >= 0; });
        break;
      case RM_OP_GET_PREVIOUS:
      case RM_OP_GET_LESS:
        last([&](const entry &e) { return against(e) < 0; });
        break;
      case RM_OP_GET_LESS_EQUAL:
        last([&](const entry &e) { return against(e) <= 0; });
        break;
      case RM_OP_GET_FIRST:
        first([](const entry &) { return true; });
        break;
      case RM_OP_GET_LAST:
        last([](const entry &) { return true; });
        break;
    }
    if (!found) return refuse(o, {base == RM_OP_GET_EQUAL ? RM_KEY_NOT_FOUND : RM_END_OF_FILE});
    const std::string &record = file.records.at(found->position).data;
    deliver_key(o, k, record);
    if (key_only)
      o.length = 0;  // the data buffer untouched
    else
      deliver(o, record, q.length);
    o.apply = [this, &b, position = found->position, k] {
      make_current(b, position);
      set_key_place(b, static_cast<int>(k));
    };
  }

  void expect_step(const request &q, model_block &b, outcome &o) {
    const auto &records = file.records;
    const bool from_place = q.op == RM_OP_STEP_NEXT || q.op == RM_OP_STEP_PREVIOUS;
    if (from_place && !b.has_physical) return refuse(o, {RM_INVALID_POSITIONING});
    auto found = records.end();
    if (q.op == RM_OP_STEP_FIRST) found = records.begin();
    if (q.op == RM_OP_STEP_LAST && !records.empty()) found = std::prev(records.end());
    if (q.op == RM_OP_STEP_NEXT) found = records.upper_bound(b.physical);
    if (q.op == RM_OP_STEP_PREVIOUS) {
      const auto after = records.lower_bound(b.physical);
      if (after != records.begin()) found = std::prev(after);
    }
    if (found == records.end()) return refuse(o, {RM_END_OF_FILE});
    deliver(o, found->second.data, q.length);
    o.apply = [this, &b, position = found->first] {
      make_current(b, position);
      b.keyed = false;
    };
  }

  void expect_get_direct(const request &q, model_block &b, outcome &o) {
    std::vector<int16_t> refusals;
    if (!valid_key(q.key_number)) refusals.push_back(RM_INVALID_KEY_NUMBER);
    if (q.length < 4) refusals.push_back(RM_BUFFER_TOO_SHORT);
    const int64_t position = get32(reinterpret_cast<const uint8_t *>(q.data.data()));
    if (!file.records.count(position)) refusals.push_back(RM_NO_RECORD_AT_POSITION);
    if (!refusals.empty()) return refuse(o, refusals);
    const std::string &record = file.records.at(position).data;
    deliver_key(o, static_cast<size_t>(q.key_number), record);
    deliver(o, record, q.length);
    o.apply = [this, &b, position, k = q.key_number] {
      make_current(b, position);
      set_key_place(b, k);
    };
  }

  void expect_get_position(const request &q, const model_block &b, outcome &o) const {
    std::vector<int16_t> refusals;
    if (!b.has_current) refusals.push_back(RM_INVALID_POSITIONING);
    if (q.length < 4) refusals.push_back(RM_BUFFER_TOO_SHORT);
    if (!refusals.empty()) return refuse(o, refusals);
    o.data.replace(0, 4, le32(static_cast<uint32_t>(b.position)));
    o.length = 4;
  }

  // The layout block of Create, with the record count and each key's
  // number of distinct values.
  void expect_stat(const request &q, outcome &o) const {
    std::vector<uint8_t> layout_block = layout_block_of(layout);
    if (q.length < layout_block.size()) return refuse(o, {RM_BUFFER_TOO_SHORT});
    const std::string records = le32(static_cast<uint32_t>(file.records.size()));
    std::memcpy(layout_block.data() + 6, records.data(), 4);
    size_t at = LAYOUT_HEADER_BYTES;
    for (size_t k = 0; k < layout.keys.size(); ++k) {
      const std::string distinct = le32(distinct_values(k));
      for (size_t s = 0; s < layout.keys[k].segments.size(); ++s, at += LAYOUT_SEGMENT_BYTES)
        std::memcpy(layout_block.data() + at + 6, distinct.data(), 4);
    }
    o.data.replace(0, layout_block.size(), reinterpret_cast<const char *>(layout_block.data()),
                   layout_block.size());
    o.length = static_cast<uint16_t>(layout_block.size());
    o.key[0] = '\0';
  }

  void expect_transaction(uint16_t op, outcome &o) {
    if (op == RM_OP_BEGIN) {
      if (in_transaction) return refuse(o, {RM_TRANSACTION_ACTIVE});
      o.apply = [this] {
        in_transaction = true;
        snapshot_ = file;
      };
    } else {
      if (!in_transaction) return refuse(o, {RM_TRANSACTION_ERROR});
      o.apply = [this, op] {
        in_transaction = false;
        if (op == RM_OP_ABORT) abort_transaction();
      };
    }
  }

  uint32_t distinct_values(size_t k) const {
    const std::vector<entry> index = index_of(k);
    uint32_t n = 0;
    for (size_t i = 0; i < index.size(); ++i)
      if (i == 0 || compare_values(layout.keys[k], index[i - 1].value, index[i].value) != 0) ++n;
    return n;
  }

  // The file goes back to what it was at Begin. A block that read a state the
  // abort undid holds a token that no record has any more; one whose record
  // is again as it read it may update it, or be told 80.
  void abort_transaction() {
    file = snapshot_;
    for (model_block &b : blocks)
      if (b.has_current && !conflict(b)) b.either_after_abort = true;
  }

  std::optional<failure> perform_block(const request &q, size_t step) {
    std::string data(DATA_BYTES, static_cast<char>(q.fill));
    std::string key(KEY_BYTES, static_cast<char>(q.fill));
    data.replace(0, q.data.size(), q.data);
    key.replace(0, q.key.size(), q.key);
    const outcome o = expect(q, data, key);

    std::string real_data = data, real_key = key;
    uint16_t length = q.length;
    const int16_t status =
        rm_call(q.op, real_[q.who], real_data.data(), &length, real_key.data(), q.key_number);
    log.push_back(std::to_string(step) + ". " + describe(q) + " -> " + std::to_string(status));

    const std::string what = op_name(q.op);
    auto fail = [&](const std::string &symptom, const std::string &detail) {
      return failure{step, what + ": " + symptom,
                     describe(q) + "\n  " + detail + "\n  model: status " +
                         std::to_string(o.status) + ", block " + block_state(blocks[q.who])};
    };
    const bool primary = status == o.status;
    if (!primary && std::find(o.also.begin(), o.also.end(), status) == o.also.end())
      return fail("status " + std::to_string(status) + " where the model answers " +
                      std::to_string(o.status),
                  "status " + std::to_string(status) + " (" + rm_status_text(status) +
                      "), the model answers " + std::to_string(o.status) + " (" +
                      rm_status_text(o.status) + ")");
    const std::string &want_data = primary ? o.data : data;
    const std::string &want_key = primary ? o.key : key;
    const uint16_t want_length = primary ? o.length : q.length;
    if (real_data != want_data)
      return fail("data buffer differs (status " + std::to_string(status) + ")",
                  "data buffer " + difference(want_data, real_data));
    if (real_key != want_key)
      return fail("key buffer differs (status " + std::to_string(status) + ")",
                  "key buffer " + difference(want_key, real_key));
    if (length != want_length)
      return fail(
          "returned length differs (status " + std::to_string(status) + ")",
          "length " + std::to_string(length) + ", the model's " + std::to_string(want_length));
    if (q.op == RM_OP_INSERT && primary && status == RM_OK) {
      inserted_at_ = get32(real_[q.who] + 12);
      if (!insert_position_fits(inserted_at_))
        return fail("Insert at another position",
                    "the record went to position " + std::to_string(inserted_at_) +
                        ", the model's next is " + std::to_string(file.next_position));
    }
    if (primary && o.apply) o.apply();
    if (status == RM_CONFLICT && o.status != RM_CONFLICT && blocks[q.who].either_after_abort) {
      // Told 80 where it might have gone through: from now on 80, until the
      // block reads the record again. (An 80 that the model answers itself,
      // for a change made since, says nothing about the abort.)
      blocks[q.who].token = 0;
      blocks[q.who].either_after_abort = false;
    }
    if (q.op == RM_OP_INSERT || q.op == RM_OP_UPDATE || q.op == RM_OP_DELETE || is_get(q.op) ||
        is_step(q.op) || q.op == RM_OP_GET_DIRECT) {
      const model_block &b = blocks[q.who];
      const uint32_t mirror = get32(real_[q.who] + 12);
      const uint32_t want = b.has_current ? static_cast<uint32_t>(b.position) : 0;
      if (mirror != want)
        return fail("position block differs", "position block bytes 12-15 hold " +
                                                  std::to_string(mirror) + ", the model " +
                                                  std::to_string(want));
    }
    return std::nullopt;
  }

  static std::string block_state(const model_block &b) {
    std::string s = b.has_current ? "current " + std::to_string(b.position) + " " + shown(b.data)
                                  : "no current record";
    if (b.has_current && b.token == 0) s += " (stale)";
    if (b.either_after_abort) s += " (kept through an abort)";
    if (b.keyed)
      s += ", key " + std::to_string(b.key_no) + " place " + shown(b.key_value) + "/" +
           std::to_string(b.key_sequence);
    if (b.has_physical) s += ", step place " + std::to_string(b.physical);
    return s;
  }

  std::optional<failure> reopen(int who, size_t step) {
    log.push_back(std::to_string(step) + ". " + std::string(who == 0 ? "A " : "B ") +
                  "Close and Open");
    const int16_t closed = rm_call(RM_OP_CLOSE, real_[who], nullptr, nullptr, nullptr, 0);
    const int16_t opened = open_block(who);
    if (closed || opened)
      return failure{
          step, "Close and Open: status",
          "Close answers " + std::to_string(closed) + ", Open " + std::to_string(opened)};
    return std::nullopt;
  }

  std::optional<failure> check(size_t step) {
    log.push_back(std::to_string(step) + ". rm_check_file");
    std::vector<std::string> problems;
    const int status = rm_check_file(FILE_NAME, &problems);
    if (status != 0 || !problems.empty())
      return failure{step, "rm_check_file finds problems",
                     "rm_check_file answers " + std::to_string(status) +
                         (problems.empty() ? "" : ", first problem: " + problems[0])};
    return std::nullopt;
  }

  // The other process's change, with the status (and position, and record
  // read) that the model expects of it.
  struct peer_outcome {
    int16_t status = 0;
    std::vector<int16_t> also;
    std::string read;
    std::function<void(int64_t)> apply;  // given an insert's position
  };
  peer_outcome expect_peer(const peer_change &c) {
    peer_outcome e;
    std::vector<int16_t> refusals;
    if (c.op == RM_OP_INSERT) {
      if (!length_fits(c.data.size())) refusals.push_back(RM_BUFFER_TOO_SHORT);
      if (refusals.empty() && takes_unique_value(c.data, 0)) refusals.push_back(RM_DUPLICATE_KEY);
      e.apply = [this, c](int64_t position) { insert_record(c.data, position); };
    } else {
      const auto it = file.records.find(c.position);
      if (it == file.records.end()) {
        e.status = RM_NO_RECORD_AT_POSITION;
        return e;
      }
      e.read = it->second.data;
      if (c.op == RM_OP_DELETE) {
        e.apply = [this, c](int64_t) { file.records.erase(c.position); };
      } else {
        if (!length_fits(c.data.size())) refusals.push_back(RM_BUFFER_TOO_SHORT);
        if (refusals.empty() && fixed_key_changes(e.read, c.data))
          refusals.push_back(RM_KEY_NOT_MODIFIABLE);
        if (refusals.empty() && takes_unique_value(c.data, c.position))
          refusals.push_back(RM_DUPLICATE_KEY);
        e.apply = [this, c](int64_t) { update_record(c.position, c.data); };
      }
    }
    if (!refusals.empty()) {
      e.status = refusals.front();
      e.also.assign(refusals.begin() + 1, refusals.end());
      e.apply = nullptr;
    }
    return e;
  }

  std::optional<failure> perform_peer(const request &q, size_t step) {
    // A change by another process waits for this process's transaction; a
    // shortened sequence may put one inside it, and then it is left out.
    if (!peer_ || in_transaction) return std::nullopt;
    log.push_back(std::to_string(step) + ". " + describe(q));
    auto fail = [&](const std::string &symptom, const std::string &detail) {
      return failure{step, "other process: " + symptom, describe(q) + "\n  " + detail};
    };
    if (q.peer_end) {
      const auto r = peer_->ask(RM_OP_BEGIN, 0, "");
      if (r.status != 0) return fail("Begin", "Begin answers " + std::to_string(r.status));
    }
    const model_file before = file;
    for (const peer_change &c : q.changes) {
      const peer_outcome e = expect_peer(c);
      const auto r = peer_->ask(c.op, c.position, c.data);
      log.back() += " -> " + std::to_string(r.status);
      const std::string what = op_name(c.op) + " at " + std::to_string(c.position);
      if (r.status != e.status && std::find(e.also.begin(), e.also.end(), r.status) == e.also.end())
        return fail(op_name(c.op) + " status " + std::to_string(r.status) +
                        " where the model answers " + std::to_string(e.status),
                    what + " answers " + std::to_string(r.status) + ", the model " +
                        std::to_string(e.status));
      if (r.data != e.read)
        return fail("Get Direct reads another record",
                    what + ": read " + shown(r.data) + ", the model holds " + shown(e.read));
      if (c.op == RM_OP_INSERT && r.status == RM_OK && !insert_position_fits(r.position))
        return fail("Insert at another position", "position " + std::to_string(r.position) +
                                                      ", the model's next is " +
                                                      std::to_string(file.next_position));
      if (r.status == e.status && e.apply) e.apply(r.position);
    }
    if (q.peer_end) {
      const auto r = peer_->ask(q.peer_end, 0, "");
      if (r.status != 0)
        return fail(op_name(q.peer_end),
                    op_name(q.peer_end) + " answers " + std::to_string(r.status));
      if (q.peer_end == RM_OP_ABORT) file = before;  // what the other process undid, nobody saw
    }
    return std::nullopt;
  }

  peer_process *peer_;
  bool peer_open_ = false;
  uint8_t real_[2][128] = {};
  model_file snapshot_;
  uint64_t next_token_ = 1;
  int64_t given_out_ = 0;    // the highest position an insert got
  int64_t inserted_at_ = 0;  // where the insert being checked put its record
};

// ---------------------------------------------------------------------------
// The generator: random requests, drawn with the model's state in view so
// that collisions, conflicts and every status come up often.
// ---------------------------------------------------------------------------

class generator {
 public:
  generator(uint64_t seed, bool with_peer) : rng_(seed), with_peer_(with_peer) {}

  request next(const model_run &m) {
    struct choice {
      int weight;
      request (generator::*make)(const model_run &);
    };
    const bool txn = m.in_transaction;
    // For a while after an abort, changes come more often than reads: the
    // blocks hold what the abort undid, and that is what is to be tried.
    const int change = after_abort_ > 0 ? 3 : 1;
    if (after_abort_ > 0) --after_abort_;
    const choice choices[] = {
        {150 * change, &generator::insert},
        {150 * change, &generator::update},
        {60 * change, &generator::remove},
        {300 / change, &generator::get},
        {100, &generator::step},
        {30, &generator::get_position},
        {60, &generator::get_direct},
        {30, &generator::stat},
        {txn ? 3 : 35, &generator::begin},
        {txn ? 25 : 3, &generator::end},
        {txn ? 20 : 3, &generator::abort},
        {txn ? 0 : 5, &generator::reopen},
        {with_peer_ && !txn ? 60 : 0, &generator::peer},
    };
    int total = 0;
    for (const choice &c : choices) total += c.weight;
    int n = static_cast<int>(pick(static_cast<size_t>(total)));
    for (const choice &c : choices) {
      if (n < c.weight) {
        request q = (this->*c.make)(m);
        q.fill = static_cast<uint8_t>(rng_());
        if (q.op == RM_OP_ABORT && txn) after_abort_ = 12;
        return q;
      }
      n -= c.weight;
    }
    return {};
  }

  // The closing requests: the transaction ended or aborted, every key's order
  // and the position order read through block A, and a check of the file.
  // Made in two parts, the second once the first has been performed.
  request closing_transaction() {
    request q;
    q.op = chance(50) ? RM_OP_END : RM_OP_ABORT;
    return q;
  }
  std::vector<request> closing_walk(const model_run &m) {
    std::vector<request> out;
    const size_t n = m.file.records.size();
    auto read = [&](uint16_t op, int16_t k) {
      request q;
      q.op = op;
      q.key_number = k;
      q.length = DATA_BYTES;
      q.fill = static_cast<uint8_t>(rng_());
      out.push_back(q);
    };
    for (size_t k = 0; k < m.layout.keys.size(); ++k) {
      read(RM_OP_GET_FIRST, static_cast<int16_t>(k));
      for (size_t i = 0; i < n; ++i) read(RM_OP_GET_NEXT, static_cast<int16_t>(k));
    }
    read(RM_OP_STEP_FIRST, 0);
    for (size_t i = 0; i < n; ++i) read(RM_OP_STEP_NEXT, 0);
    request check;
    check.who = CHECKER;
    out.push_back(check);
    return out;
  }

 private:
  size_t pick(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }
  bool chance(int percent) { return pick(100) < static_cast<size_t>(percent); }
  int who() { return static_cast<int>(pick(2)); }

  const model_record *some_record(const model_run &m) {
    if (m.file.records.empty()) return nullptr;
    return &std::next(m.file.records.begin(),
                      static_cast<std::ptrdiff_t>(pick(m.file.records.size())))
                ->second;
  }
  std::string some_value(const model_segment &s) { return s.values[pick(s.values.size())]; }

  // A key's segments in the record: another record's value, or values of its own.
  void set_key(const model_run &m, const model_key &k, std::string &r) {
    const model_record *other = chance(40) ? some_record(m) : nullptr;
    for (const model_segment &s : k.segments) {
      const std::string value =
          other ? other->data.substr(s.position - 1u, s.length) : some_value(s);
      r.replace(s.position - 1u, s.length, value);
    }
  }
  // Changes the case of a letter of a case-insensitive segment: the same key.
  void flip_case(const model_run &m, std::string &r) {
    for (const model_key &k : m.layout.keys)
      for (const model_segment &s : k.segments)
        if (s.flags & SEG_NOCASE) {
          char &c = r[s.position - 1u + pick(s.length)];
          if (std::isalpha(static_cast<unsigned char>(c))) c ^= 0x20;
        }
  }
  char free_byte() { return "pq\0\xff"[pick(4)]; }
  static bool in_a_key(const model_layout &l, size_t at) {
    for (const model_key &k : l.keys)
      for (const model_segment &s : k.segments)
        if (at + 1 >= s.position && at + 1 < s.position + s.length) return true;
    return false;
  }
  void wrong_length(const model_run &m, std::string &r) {
    if (m.layout.variable || chance(50))
      r.resize(m.layout.record_length - 1u);
    else
      r.push_back(free_byte());
  }

  std::string new_record(const model_run &m) {
    const model_layout &l = m.layout;
    size_t length = l.record_length;
    if (l.variable) length += pick(l.longest - l.record_length + 1u);
    std::string r(length, '\0');
    for (char &c : r) c = free_byte();
    for (const model_key &k : l.keys) set_key(m, k, r);
    if (chance(3)) wrong_length(m, r);
    return r;
  }

  std::string changed_record(const model_run &m, const std::string &base) {
    if (base.empty()) return new_record(m);
    const model_layout &l = m.layout;
    std::string r = base;
    for (const model_key &k : l.keys)
      if (chance(k.modifiable ? 40 : 4)) set_key(m, k, r);
    if (chance(15)) flip_case(m, r);
    if (chance(50)) {
      // Mostly a byte outside the keys; now and then any byte.
      std::vector<size_t> free;
      for (size_t i = 0; i < r.size(); ++i)
        if (!in_a_key(l, i)) free.push_back(i);
      const size_t at = free.empty() || chance(20) ? pick(r.size()) : free[pick(free.size())];
      r[at] = free_byte();
    }
    if (l.variable && chance(25)) {
      r.resize(l.record_length + pick(l.longest - l.record_length + 1u));
      for (size_t i = base.size(); i < r.size(); ++i) r[i] = free_byte();
    }
    if (chance(3)) wrong_length(m, r);
    return r;
  }

  int16_t key_number(const model_run &m) {
    if (chance(4)) {
      const int16_t invalid[] = {-1, static_cast<int16_t>(m.layout.keys.size()), 100};
      return invalid[pick(3)];
    }
    return static_cast<int16_t>(pick(m.layout.keys.size()));
  }
  uint16_t room(const model_run &m) {
    return chance(12) ? static_cast<uint16_t>(pick(m.layout.longest + 1u)) : DATA_BYTES;
  }

  std::string wanted_value(const model_run &m, const model_key &k) {
    std::string record(m.layout.longest, '\0');
    const model_record *base = some_record(m);
    if (base && chance(60)) {
      record.replace(0, base->data.size(), base->data);
      if (chance(25)) {
        const model_segment &s = k.segments[pick(k.segments.size())];
        record.replace(s.position - 1u, s.length, some_value(s));
      }
    } else {
      for (const model_segment &s : k.segments)
        record.replace(s.position - 1u, s.length, some_value(s));
    }
    if (chance(20)) flip_case(m, record);
    return key_value(k, record);
  }

  request insert(const model_run &m) {
    request q;
    q.who = who();
    q.op = RM_OP_INSERT;
    q.data = new_record(m);
    q.length = static_cast<uint16_t>(q.data.size());
    q.key_number = key_number(m);
    return q;
  }
  request update(const model_run &m) {
    request q;
    q.who = who();
    q.op = RM_OP_UPDATE;
    const model_block &b = m.blocks[q.who];
    q.data = changed_record(m, b.has_current ? b.data : "");
    q.length = static_cast<uint16_t>(q.data.size());
    return q;
  }
  request remove(const model_run &) {
    request q;
    q.who = who();
    q.op = RM_OP_DELETE;
    return q;
  }
  request get(const model_run &m) {
    static const uint16_t ops[] = {
        RM_OP_GET_EQUAL,    RM_OP_GET_NEXT,       RM_OP_GET_NEXT,    RM_OP_GET_NEXT,
        RM_OP_GET_PREVIOUS, RM_OP_GET_PREVIOUS,   RM_OP_GET_GREATER, RM_OP_GET_GREATER_EQUAL,
        RM_OP_GET_LESS,     RM_OP_GET_LESS_EQUAL, RM_OP_GET_FIRST,   RM_OP_GET_LAST,
        RM_OP_GET_EQUAL,    RM_OP_GET_EQUAL};
    request q;
    q.who = who();
    q.op = ops[pick(std::size(ops))];
    const model_block &b = m.blocks[q.who];
    q.key_number = key_number(m);
    if ((q.op == RM_OP_GET_NEXT || q.op == RM_OP_GET_PREVIOUS) && b.keyed && chance(85))
      q.key_number = static_cast<int16_t>(b.key_no);
    if (q.key_number >= 0 && static_cast<size_t>(q.key_number) < m.layout.keys.size() &&
        q.op != RM_OP_GET_NEXT && q.op != RM_OP_GET_PREVIOUS && q.op != RM_OP_GET_FIRST &&
        q.op != RM_OP_GET_LAST)
      q.key = wanted_value(m, m.layout.keys[static_cast<size_t>(q.key_number)]);
    if (chance(25)) q.op += RM_OP_KEY_ONLY;
    q.length = room(m);
    return q;
  }
  request step(const model_run &m) {
    static const uint16_t ops[] = {RM_OP_STEP_NEXT,     RM_OP_STEP_NEXT,     RM_OP_STEP_NEXT,
                                   RM_OP_STEP_PREVIOUS, RM_OP_STEP_PREVIOUS, RM_OP_STEP_FIRST,
                                   RM_OP_STEP_LAST};
    request q;
    q.who = who();
    q.op = ops[pick(std::size(ops))];
    q.length = room(m);
    return q;
  }
  request get_position(const model_run &) {
    request q;
    q.who = who();
    q.op = RM_OP_GET_POSITION;
    q.length = chance(90) ? 4 : chance(50) ? static_cast<uint16_t>(pick(4)) : DATA_BYTES;
    return q;
  }
  // A position for Get Direct or the other process: mostly one in use, or
  // one that a block holds.
  uint32_t some_position(const model_run &m, const model_block &held) {
    const int r = static_cast<int>(pick(100));
    if (r < 55 && !m.file.records.empty())
      return static_cast<uint32_t>(
          std::next(m.file.records.begin(),
                    static_cast<std::ptrdiff_t>(pick(m.file.records.size())))
              ->first);
    if (r < 70 && held.has_current) return static_cast<uint32_t>(held.position);
    if (r < 90) return static_cast<uint32_t>(pick(static_cast<size_t>(m.file.next_position) + 2));
    return 0xFFFFFFFFu;
  }
  request get_direct(const model_run &m) {
    request q;
    q.who = who();
    q.op = RM_OP_GET_DIRECT;
    q.key_number = key_number(m);
    q.data = le32(some_position(m, m.blocks[1 - q.who]));
    q.length = chance(5) ? static_cast<uint16_t>(pick(4)) : room(m);
    return q;
  }
  request stat(const model_run &m) {
    request q;
    q.who = who();
    q.op = RM_OP_STAT;
    const size_t need = layout_block_of(m.layout).size();
    q.length = chance(90) ? DATA_BYTES : static_cast<uint16_t>(pick(need));
    return q;
  }
  request plain(uint16_t op) {
    request q;
    q.who = who();
    q.op = op;
    return q;
  }
  request begin(const model_run &) { return plain(RM_OP_BEGIN); }
  request end(const model_run &) { return plain(RM_OP_END); }
  request abort(const model_run &) { return plain(RM_OP_ABORT); }
  request reopen(const model_run &) { return plain(REOPEN); }

  request peer(const model_run &m) {
    request q;
    q.who = PEER;
    const int kind = static_cast<int>(pick(100));
    const size_t count = kind < 75 ? 1 : 2 + pick(3);
    q.peer_end = kind < 75 ? 0 : kind < 90 ? RM_OP_END : RM_OP_ABORT;
    for (size_t i = 0; i < count; ++i) {
      peer_change c{};
      const int what = static_cast<int>(pick(100));
      c.op = what < 40 ? RM_OP_INSERT : what < 80 ? RM_OP_UPDATE : RM_OP_DELETE;
      if (c.op != RM_OP_INSERT) {
        const model_block &held = m.blocks[pick(2)];
        c.position = held.has_current && chance(40) ? static_cast<uint32_t>(held.position)
                                                    : some_position(m, held);
        const auto it = m.file.records.find(c.position);
        if (c.op == RM_OP_UPDATE)
          c.data = changed_record(m, it == m.file.records.end() ? "" : it->second.data);
      } else {
        c.data = new_record(m);
      }
      q.changes.push_back(c);
    }
    return q;
  }

  std::mt19937_64 rng_;
  bool with_peer_;
  int after_abort_ = 0;  // requests still to come with changes favoured
};

// ---------------------------------------------------------------------------
// Seeds, replays and the shortest failing sequence.
// ---------------------------------------------------------------------------

struct settings {
  std::optional<uint64_t> only_seed;
  uint64_t seeds = 16;
  double seconds = 0;
  size_t steps = 400;
};

settings read_settings() {
  settings s;
  if (const char *v = std::getenv("VANTREL_MODEL_SEED"))
    s.only_seed = std::strtoull(v, nullptr, 10);
  if (const char *v = std::getenv("VANTREL_MODEL_SEEDS")) s.seeds = std::strtoull(v, nullptr, 10);
  if (const char *v = std::getenv("VANTREL_MODEL_SECONDS")) {
    s.seconds = std::strtod(v, nullptr);
    s.steps = 1000;  // a long run goes deeper
  }
  if (const char *v = std::getenv("VANTREL_MODEL_STEPS")) s.steps = std::strtoull(v, nullptr, 10);
  return s;
}

const model_layout &layout_of(uint64_t seed) {
  return layouts()[seed % layouts().size()];
}

struct seed_result {
  std::optional<failure> failed;
  std::vector<request> requests;  // up to the failing one
  std::vector<std::string> log;
};

// Makes and performs the seed's requests.
seed_result run_seed(uint64_t seed, size_t steps, peer_process *peer) {
  seed_result out;
  model_run m(layout_of(seed), peer);
  generator g(seed, peer != nullptr);
  if ((out.failed = m.start())) return out;
  auto perform = [&](const request &q) {
    out.requests.push_back(q);
    out.failed = m.perform(q, out.requests.size());
    return !out.failed;
  };
  for (size_t i = 0; i < steps; ++i) {
    if (!perform(g.next(m))) break;
    if (i % 64 == 63) {
      request check;
      check.who = CHECKER;
      if (!perform(check)) break;
    }
  }
  if (!out.failed && m.in_transaction) perform(g.closing_transaction());
  if (!out.failed)
    for (const request &q : g.closing_walk(m))
      if (!perform(q)) break;
  out.log = m.log;
  return out;
}

// Performs a given sequence on a fresh file.
seed_result replay(const model_layout &layout, const std::vector<request> &requests,
                   peer_process *peer) {
  seed_result out;
  model_run m(layout, peer);
  if ((out.failed = m.start())) return out;
  for (size_t i = 0; i < requests.size() && !out.failed; ++i) {
    out.requests.push_back(requests[i]);
    out.failed = m.perform(requests[i], i + 1);
  }
  out.log = m.log;
  return out;
}

// Removes requests, in ever smaller runs, while the sequence still fails in
// the same way.
seed_result shortest(const model_layout &layout, seed_result found, peer_process *peer) {
  const std::string symptom = found.failed->symptom;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<request> best = found.requests;
  for (size_t run = best.size() / 2; run >= 1;) {
    bool shortened = false;
    for (size_t at = 0; at < best.size();) {
      if (std::chrono::steady_clock::now() > deadline) return replay(layout, best, peer);
      std::vector<request> shorter = best;
      shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(at),
                    shorter.begin() + static_cast<std::ptrdiff_t>(std::min(at + run, best.size())));
      const seed_result r = replay(layout, shorter, peer);
      if (r.failed && r.failed->symptom == symptom) {
        best = r.requests;
        shortened = true;
      } else {
        at += run;
      }
    }
    // Single requests again until none can go: a removal may free others.
    if (run > 1 || !shortened) run /= 2;
  }
  return replay(layout, best, peer);
}

std::string report(uint64_t seed, size_t steps, const seed_result &found,
                   const seed_result &short_run, const char *test) {
  const model_layout &layout = layout_of(seed);
  std::string text = "seed " + std::to_string(seed) + " (file \"" + layout.name + "\", " +
                     std::to_string(steps) + " requests) fails at request " +
                     std::to_string(found.failed->step) + ": " + found.failed->symptom + "\n  " +
                     found.failed->detail + "\nreplay: VANTREL_MODEL_SEED=" + std::to_string(seed) +
                     " VANTREL_MODEL_STEPS=" + std::to_string(steps) +
                     " recman_model_test --gtest_filter=RecordManagerModel." + test + "\n";
  if (short_run.failed) {
    text += "the same failure in " + std::to_string(short_run.requests.size()) + " requests:\n";
    for (const std::string &line : short_run.log) text += "  " + line + "\n";
    text += "  " + short_run.failed->detail + "\n";
  }
  return text;
}

class RecordManagerModel : public InFreshFolder {
 protected:
  RecordManagerModel() : InFreshFolder("model_") {}
  void SetUp() override {
    rm_install();
    InFreshFolder::SetUp();
  }

  void run(bool with_peer, const char *test) {
    std::optional<peer_process> peer;
    if (with_peer) {
      peer.emplace();
      ASSERT_TRUE(peer->running());
    }
    const settings s = read_settings();
    uint64_t first = 1, count = s.seeds;
    if (s.only_seed) {
      first = *s.only_seed, count = 1;
    } else if (s.seconds > 0) {
      first = std::random_device{}() % 1000000000u;
      count = UINT64_MAX;
    }
    const auto start = std::chrono::steady_clock::now();
    uint64_t done = 0, requests = 0;
    std::vector<uint64_t> failing;
    for (uint64_t seed = first; done < count; ++seed, ++done) {
      if (s.seconds > 0 && !s.only_seed &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
              s.seconds)
        break;
      const seed_result r = run_seed(seed, s.steps, peer ? &*peer : nullptr);
      requests += r.requests.size();
      if (!r.failed) continue;
      failing.push_back(seed);
      if (r.failed->step == 0) {  // no file to work on: nothing further can tell more
        ADD_FAILURE() << "seed " << seed << ": " << r.failed->detail;
        ++done;
        break;
      }
      if (failing.size() <= 3) {  // the others are named in the summary only
        const seed_result short_run = shortest(layout_of(seed), r, peer ? &*peer : nullptr);
        ADD_FAILURE() << report(seed, s.steps, r, short_run, test);
      }
      if (failing.size() == 20) {
        ++done;
        break;
      }
    }
    std::string seeds;
    for (uint64_t f : failing) seeds += " " + std::to_string(f);
    if (failing.size() == 20) seeds += ", and no more seeds were tried";
    std::printf("model: seeds %llu to %llu, %llu requests, %zu failing%s\n",
                static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + done - 1),
                static_cast<unsigned long long>(requests), failing.size(), seeds.c_str());
    EXPECT_TRUE(failing.empty()) << "failing seeds:" << seeds;
  }
};

TEST_F(RecordManagerModel, TwoBlocks) {
  run(false, "TwoBlocks");
}

TEST_F(RecordManagerModel, TwoBlocksAndAnotherProcess) {
  run(true, "TwoBlocksAndAnotherProcess");
}

}  // namespace
