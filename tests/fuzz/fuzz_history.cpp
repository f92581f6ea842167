// Records' histories (recman/history.h) from random bytes: a history that
// parses lies within its record, encodes back to the very bytes it was read
// from, and its walk of standing changes reads nothing outside the record,
// whatever the stamp and the runs' keys say.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "recman/history.h"
#include "recman/stamp.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // The first byte: the record's length; the second: which runs have keys.
  const size_t record_length = data[0];
  const uint8_t known = data[1];
  const std::string_view blob(reinterpret_cast<const char *>(data + 2), size - 2);
  std::vector<rm_entry> entries;
  if (!rm_parse_history(blob, record_length, entries)) return 0;
  std::string again;
  for (const rm_entry &e : entries) {
    require(e.offset + e.before.size() <= record_length && e.before.size() == e.after.size());
    require(!e.before.empty());
    rm_put_entry(again, e);
  }
  require(again == blob);
  const std::string record(record_length, 'r');
  std::string scratch;
  std::vector<bool> stands;
  const rm_run_lookup lookup = [known](int64_t run, int64_t *key) {
    *key = static_cast<int64_t>(static_cast<uint64_t>(run) * 7919u >> 2);
    return ((known >> (run % 8)) & 1) != 0;
  };
  const int64_t stamp =
      entries.empty()
          ? 1
          : rm_run_stamp(
                static_cast<int64_t>(static_cast<uint64_t>(entries.back().run) * 7919u >> 2), 5,
                entries.back().write);
  rm_standing_entries(entries, 5, stamp, record, lookup, scratch, stands);
  require(stands.size() == entries.size());
  return 0;
}
