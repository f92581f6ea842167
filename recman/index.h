// A record's keys in the file's indexes, as the requests that change records
// keep them: the encoded key values of a record, the index entries of each
// key (value, duplicate sequence, position), each key's count of distinct
// values, and the file's counters. Each runs one prepared statement of the
// connection (connection.h) inside the request's write scope or read.
// Used inside the record manager only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recman/connection.h"
#include "recman/schema.h"

// Sets key k's duplicate sequence in a record's sequence data (8 bytes a key).
void rm_set_sequence(std::string &sequences, size_t k, int64_t v);
// Encodes every key of a record into keys (one string per key, reused).
void rm_encode_keys(const rm_connection &c, std::string_view data, std::vector<std::string> &keys);
// Whether key k's index holds `value` (any sequence).
bool rm_value_exists(rm_connection &c, size_t k, const std::string &value);
// The position that key k's index gives for (value, sequence), or 0 for none
// (-1 for an entry whose position is not an integer).
int64_t rm_indexed_position(rm_connection &c, size_t k, const std::string &value, int64_t sequence);
void rm_add_index(rm_connection &c, size_t k, const std::string &value, int64_t sequence,
                  int64_t position);
// Removes the record's entry from key k's index; an entry that is not there is
// damage, and the request that meets it answers RM_IO_ERROR.
void rm_remove_index(rm_connection &c, size_t k, const std::string &value, int64_t sequence,
                     int64_t position);
// Adds `delta` to key k's count of distinct values.
void rm_add_distinct(rm_connection &c, size_t k, int64_t delta);
void rm_write_counters(rm_connection &c, const rm_counters &n);
