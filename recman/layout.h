// A record file's layout: record length, keys and their segments, as carried
// by the layout block of Create and Stat; and the encoding of key values into
// byte strings whose plain byte order is the key's order.
//
// Layout block (numbers least significant byte first): 0 record length,
// 2 page size, 4 number of keys, 6 number of records (32-bit), 10 file flags
// (0x0001 variable-length), 12 reserved; from 16 one 16-byte definition per
// segment of all keys, key 0's first: 0 position (1-based), 2 length, 4 flags,
// 6 distinct values of its key (32-bit), 10 extended type, 11 null value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t SEG_DUPLICATES = 0x0001;
constexpr uint16_t SEG_MODIFIABLE = 0x0002;
constexpr uint16_t SEG_BINARY = 0x0004;
constexpr uint16_t SEG_CONTINUES = 0x0010;  // a further segment of this key follows
constexpr uint16_t SEG_DESCENDING = 0x0040;
constexpr uint16_t SEG_EXTENDED = 0x0100;  // the extended type is given
constexpr uint16_t SEG_NOCASE = 0x0400;

constexpr uint8_t TYPE_STRING = 0;
constexpr uint8_t TYPE_INTEGER = 1;
constexpr uint8_t TYPE_ZSTRING = 11;
constexpr uint8_t TYPE_UNSIGNED = 14;

constexpr uint16_t FILE_VARIABLE = 0x0001;
constexpr int LAYOUT_HEADER_BYTES = 16;
constexpr int LAYOUT_SEGMENT_BYTES = 16;
constexpr int RM_MAX_KEYS = 119;

struct rm_segment {
  uint16_t position;  // 1-based offset of the segment's first byte
  uint16_t length;
  uint16_t flags;
  uint8_t type;        // effective type: string, integer, zstring or unsigned
  uint8_t ext_type;    // as given
  uint8_t null_value;  // kept, not interpreted
  bool operator==(const rm_segment &) const = default;
};

struct rm_key {
  std::vector<rm_segment> segments;
  bool duplicates;
  bool modifiable;
  uint16_t length;  // sum of the segment lengths
  bool operator==(const rm_key &) const = default;
};

struct rm_layout {
  uint16_t record_length;
  uint16_t page_size;
  bool variable;
  std::vector<rm_key> keys;
  size_t segment_count() const;
  bool operator==(const rm_layout &) const = default;
};

// Reads a layout block; returns 0, or the status that Create answers for it
// (RM_BUFFER_TOO_SHORT, RM_BAD_PAGE_SIZE, RM_BAD_KEY_COUNT, RM_BAD_KEY_POSITION,
// RM_BAD_RECORD_LENGTH, RM_BAD_KEY_LENGTH, RM_INCONSISTENT_KEY_FLAGS,
// RM_UNSUPPORTED_TYPE).
int rm_parse_layout_block(const uint8_t *data, uint16_t length, rm_layout *layout);
// Bytes a layout block of this layout takes.
size_t rm_layout_block_bytes(const rm_layout &layout);
// Writes the layout block with the record count and each key's number of
// distinct values; out holds rm_layout_block_bytes(layout) bytes.
void rm_write_layout_block(const rm_layout &layout, uint32_t records,
                           const std::vector<uint32_t> &distinct, uint8_t *out);

// The key's value as stored in a record: its segments' bytes, concatenated
// (key.length bytes), into out.
// REQUIRES: the record holds at least record_length bytes.
void rm_key_value(const rm_key &key, const uint8_t *record, uint8_t *out);
// The order-preserving encoding of a key value (key.length bytes, as
// rm_key_value gives it), in place of out's contents.
void rm_encode_key(const rm_key &key, const uint8_t *value, std::string &out);
// The encoding of the key as a record holds it, in place of out's contents.
// REQUIRES: the record holds at least record_length bytes.
void rm_record_key(const rm_key &key, const uint8_t *record, std::string &out);
