/*
 * Encodes and decodes a record's change entries, and decides which of those changes still hold in
 * its present bytes. Parsed entries point into the history blob, which must outlive them. The
 * standing check uses their ranges unchecked, so they must have been parsed against the length of
 * the same data. It compares the stamp first, then undoes entries from newest to oldest in the
 * scratch string.
 */
#include "recman/history.h"

#include "recman/stamp.h"

namespace {

bool get_number(std::string_view &in, uint64_t *value) {
  uint64_t v = 0;
  // At most ten bytes: the tenth, at shift 63, has room for one bit, and a continuation bit there
  // fails the parse.
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      // Only the shortest form: a history reads back as the bytes it is.
      if ((byte == 0 && shift > 0) || (shift == 63 && byte > 1)) return false;
      *value = v;
      return true;
    }
  }
  return false;
}

void put_number(std::string &out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  out += static_cast<char>(v);
}

}  // namespace

bool rm_parse_history(std::string_view blob, size_t record_length, std::vector<rm_entry> &out) {
  out.clear();
  while (!blob.empty()) {
    rm_entry e;
    uint64_t run = 0, write = 0, place = 0, length = 0;
    if (!get_number(blob, &run)) return false;
    if ((run & 1) && (!get_number(blob, &write) || write == 0 || write > UINT32_MAX)) return false;
    if (!get_number(blob, &place)) return false;
    length = place & 7;
    // An explicit length of 7 or less is refused, so each length has one encoding.
    if (length == 0 && (!get_number(blob, &length) || length <= 7)) return false;
    e.run = static_cast<int64_t>(run >> 1);
    if (e.run < 1 || e.run > RM_MAX_RUN_ID) return false;
    e.write = static_cast<uint32_t>(write);
    const uint64_t offset = place >> 3;
    // Offset is tested first, so that the subtraction cannot wrap around.
    if (offset > record_length || length > record_length - offset || blob.size() < 2 * length)
      return false;
    e.offset = static_cast<size_t>(offset);
    e.before = blob.substr(0, length);
    e.after = blob.substr(length, length);
    blob.remove_prefix(2 * length);
    out.push_back(e);
  }
  return true;
}

void rm_put_entry(std::string &out, const rm_entry &e) {
  put_number(out, static_cast<uint64_t>(e.run) << 1 | (e.write != 0));
  if (e.write != 0) put_number(out, e.write);
  const size_t length = e.before.size();
  // Offset 280 with length 4 gives 2244, stored as C4 11. The range must not be empty: 0 here
  // announces a separate length.
  put_number(out, static_cast<uint64_t>(e.offset) << 3 | (length <= 7 ? length : 0));
  if (length > 7) put_number(out, length);
  out.append(e.before);
  out.append(e.after);
}

void rm_standing_entries(const std::vector<rm_entry> &entries, int64_t position, int64_t stamp,
                         std::string_view data, const rm_run_lookup &lookup, std::string &scratch,
                         std::vector<bool> &stands) {
  stands.assign(entries.size(), false);
  if (entries.empty()) return;
  int64_t key = 0;
  // The record's stamp must be the one its newest entry's change wrote:
  // otherwise something that keeps no record changed it since.
  if (!lookup(entries.back().run, &key) ||
      stamp != rm_run_stamp(key, position, entries.back().write))
    return;
  // Back from the newest entry, the record as each change left it.
  scratch.assign(data);
  for (size_t i = entries.size(); i-- > 0;) {
    const rm_entry &e = entries[i];
    if (scratch.compare(e.offset, e.after.size(), e.after) != 0) return;
    // Values 5 to 8, 8 to 9, then 9 to 8: the first and last changes stand, the middle one does
    // not.
    stands[i] = data.compare(e.offset, e.after.size(), e.after) == 0;
    scratch.replace(e.offset, e.before.size(), e.before);
  }
}

int rm_standing_entry(const std::vector<rm_entry> &entries, int64_t run, int64_t position,
                      int64_t stamp, std::string_view data, const rm_run_lookup &lookup,
                      std::string &scratch) {
  static thread_local std::vector<bool> stands;
  rm_standing_entries(entries, position, stamp, data, lookup, scratch, stands);
  // Only the run's newest entry decides; an older one that stands is not returned.
  for (size_t i = entries.size(); i-- > 0;)
    if (entries[i].run == run) return stands[i] ? static_cast<int>(i) : -1;
  return -1;
}
