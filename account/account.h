// The host's user account record, as this utility sees it: three fields of a
// 338-byte record of bbsusr.dat. Every other byte is the host's own and is
// carried back unchanged on a rewrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint16_t USER_ACCOUNT_LENGTH = 338;

struct user_account {
  char user_id[256];    // 0: the user id, ended by a zero byte
  char user_class[24];  // 256: the class, ended by a zero byte before offset 280
  uint8_t credits[4];   // 280: signed 32-bit balance, least significant byte first
  uint8_t host[54];     // 284: the host's own fields, opaque
};
static_assert(sizeof(user_account) == USER_ACCOUNT_LENGTH);
static_assert(offsetof(user_account, user_class) == 256);
static_assert(offsetof(user_account, credits) == 280);

// Lengths of the two texts, never beyond their fields.
inline size_t account_id_length(const user_account &a) {
  return strnlen(a.user_id, sizeof a.user_id);
}
inline size_t account_class_length(const user_account &a) {
  return strnlen(a.user_class, sizeof a.user_class);
}

inline int32_t account_credits(const user_account &a) {
  const uint32_t v = a.credits[0] | a.credits[1] << 8 | a.credits[2] << 16 |
                     static_cast<uint32_t>(a.credits[3]) << 24;
  return static_cast<int32_t>(v);
}

inline void account_set_credits(user_account &a, int32_t credits) {
  const uint32_t v = static_cast<uint32_t>(credits);
  for (int i = 0; i < 4; ++i) a.credits[i] = static_cast<uint8_t>(v >> (8 * i));
}
