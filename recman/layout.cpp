/*
 * Converts between layout blocks and rm_layout, and turns key values into strings that sort
 * bytewise. Parsing refuses segments that would not fit the record or the key, and the copying and
 * encoding functions rely on that without checking again. A key can be encoded straight from a
 * record or from its concatenated value; both ways go through encode_segment, so equal key bytes
 * give equal strings.
 */
#include "recman/layout.h"

#include <algorithm>
#include <cstring>

#include "recman/status.h"

namespace {

uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool fixed_width(uint16_t length) {
  return length == 1 || length == 2 || length == 4 || length == 8;
}

// Appends the encoding of one segment's bytes.
void encode_segment(const rm_segment &s, const uint8_t *bytes, std::string &out) {
  // out may already hold earlier segments of the key, so the steps below change only what lies
  // from start on.
  const size_t start = out.size();
  size_t n = s.length;
  if (s.type == TYPE_ZSTRING) {
    // The bytes before the first zero, ended by a zero, so that a shorter
    // text sorts before its extensions.
    const void *zero = std::memchr(bytes, 0, n);
    // The five bytes A, B, 0, x, y give n = 2, so what follows the zero has no part in the order;
    // without a zero all s.length bytes count.
    if (zero) n = static_cast<size_t>(static_cast<const uint8_t *>(zero) - bytes);
  }
  out.append(reinterpret_cast<const char *>(bytes), n);
  char *p = out.data() + start;
  if (s.type == TYPE_INTEGER || s.type == TYPE_UNSIGNED) {
    // Little-endian to big-endian; a signed integer gets its sign bit flipped.
    std::reverse(p, p + n);
    // A four-byte -1 becomes 7F FF FF FF and 1 becomes 80 00 00 01, so negative numbers sort
    // first.
    if (s.type == TYPE_INTEGER) p[0] = static_cast<char>(p[0] ^ 0x80);
  } else if (s.flags & SEG_NOCASE) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<char>(p[i] - 32);
  }
  if (s.type == TYPE_ZSTRING) out += '\0';
  // The ending zero is inverted too: AB then has FF where ABC has BC, so the shorter text sorts
  // after its extension.
  if (s.flags & SEG_DESCENDING)
    for (size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(~out[i]);
}

}  // namespace

size_t rm_layout::segment_count() const {
  size_t n = 0;
  for (const rm_key &k : keys) n += k.segments.size();
  return n;
}

// Builds the layout aside and hands it over only at the end, so *layout is untouched when a block
// is refused.
int rm_parse_layout_block(const uint8_t *data, uint16_t length, rm_layout *layout) {
  if (!data || length < LAYOUT_HEADER_BYTES) return RM_BUFFER_TOO_SHORT;
  rm_layout out{};
  out.record_length = get16(data);
  out.page_size = get16(data + 2);
  const uint16_t key_count = get16(data + 4);
  out.variable = (get16(data + 10) & FILE_VARIABLE) != 0;
  if (out.page_size < 512 || out.page_size > 4096 || out.page_size % 512 != 0)
    return RM_BAD_PAGE_SIZE;
  if (key_count == 0 || key_count > RM_MAX_KEYS) return RM_BAD_KEY_COUNT;
  if (out.record_length == 0) return RM_BAD_RECORD_LENGTH;
  size_t at = LAYOUT_HEADER_BYTES;
  for (int k = 0; k < key_count; ++k) {
    rm_key key{};
    for (;;) {
      // Checked before each definition is read, so a block whose last segment still says
      // SEG_CONTINUES ends here: with length 48, a third definition would need 64.
      if (at + LAYOUT_SEGMENT_BYTES > length) return RM_BUFFER_TOO_SHORT;
      const uint8_t *p = data + at;
      at += LAYOUT_SEGMENT_BYTES;
      rm_segment s{};
      s.position = get16(p);
      s.length = get16(p + 2);
      s.flags = get16(p + 4);
      s.ext_type = p[10];
      s.null_value = p[11];
      if (s.flags & SEG_EXTENDED) {
        if (s.ext_type != TYPE_STRING && s.ext_type != TYPE_INTEGER && s.ext_type != TYPE_ZSTRING &&
            s.ext_type != TYPE_UNSIGNED)
          return RM_UNSUPPORTED_TYPE;
        s.type = s.ext_type;
      } else {
        // The given ext_type is not used here but stays in the segment, so that the block can be
        // written back with it.
        s.type = (s.flags & SEG_BINARY) ? TYPE_UNSIGNED : TYPE_STRING;
      }
      if (s.length == 0 || s.length > 255) return RM_BAD_KEY_LENGTH;
      if ((s.type == TYPE_INTEGER || s.type == TYPE_UNSIGNED) && !fixed_width(s.length))
        return RM_BAD_KEY_LENGTH;
      // With 10-byte records, a 3-byte segment may start at 8 but not at 9; this holds for
      // variable-length files as well.
      if (s.position == 0 || s.position + s.length - 1 > out.record_length)
        return RM_BAD_KEY_POSITION;
      const bool dup = (s.flags & SEG_DUPLICATES) != 0;
      const bool mod = (s.flags & SEG_MODIFIABLE) != 0;
      if (key.segments.empty()) {
        key.duplicates = dup;
        key.modifiable = mod;
      } else if (dup != key.duplicates || mod != key.modifiable) {
        return RM_INCONSISTENT_KEY_FLAGS;
      }
      if (key.length + s.length > 255) return RM_BAD_KEY_LENGTH;
      key.length = static_cast<uint16_t>(key.length + s.length);
      key.segments.push_back(s);
      if (!(s.flags & SEG_CONTINUES)) break;
    }
    out.keys.push_back(std::move(key));
  }
  *layout = std::move(out);
  return 0;
}

size_t rm_layout_block_bytes(const rm_layout &layout) {
  return LAYOUT_HEADER_BYTES + LAYOUT_SEGMENT_BYTES * layout.segment_count();
}

void rm_write_layout_block(const rm_layout &layout, uint32_t records,
                           const std::vector<uint32_t> &distinct, uint8_t *out) {
  std::memset(out, 0, rm_layout_block_bytes(layout));
  put16(out, layout.record_length);
  put16(out + 2, layout.page_size);
  put16(out + 4, static_cast<uint16_t>(layout.keys.size()));
  put32(out + 6, records);
  put16(out + 10, layout.variable ? FILE_VARIABLE : 0);
  uint8_t *p = out + LAYOUT_HEADER_BYTES;
  for (size_t k = 0; k < layout.keys.size(); ++k) {
    for (const rm_segment &s : layout.keys[k].segments) {
      put16(p, s.position);
      put16(p + 2, s.length);
      put16(p + 4, s.flags);
      // Each segment of a key repeats the key's count; a key past the end of distinct gets 0.
      put32(p + 6, k < distinct.size() ? distinct[k] : 0);
      p[10] = s.ext_type;
      p[11] = s.null_value;
      p += LAYOUT_SEGMENT_BYTES;
    }
  }
}

void rm_key_value(const rm_key &key, const uint8_t *record, uint8_t *out) {
  for (const rm_segment &s : key.segments) {
    std::memcpy(out, record + s.position - 1, s.length);
    out += s.length;
  }
}

void rm_encode_key(const rm_key &key, const uint8_t *value, std::string &out) {
  out.clear();
  for (const rm_segment &s : key.segments) {
    encode_segment(s, value, out);
    // The value is fixed-width, so it advances by the full length even when encode_segment stopped
    // at a zero.
    value += s.length;
  }
}

void rm_record_key(const rm_key &key, const uint8_t *record, std::string &out) {
  out.clear();
  for (const rm_segment &s : key.segments) encode_segment(s, record + s.position - 1, out);
}
