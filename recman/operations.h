// The record manager's operation codes: the one table of them (RM_OPERATIONS),
// each code's number, its name in the code and its name in words, as the
// request handler (manager.cpp), the data file layer, rmutil, the tests and
// docs/record-files.md ("Operations and statuses") know them. An operation is
// always written by its name.
#pragma once

#include <cstdint>

#define RM_OPERATIONS(X)                                \
  X(0, RM_OP_OPEN, "Open")                              \
  X(1, RM_OP_CLOSE, "Close")                            \
  X(2, RM_OP_INSERT, "Insert")                          \
  X(3, RM_OP_UPDATE, "Update")                          \
  X(4, RM_OP_DELETE, "Delete")                          \
  X(5, RM_OP_GET_EQUAL, "Get Equal")                    \
  X(6, RM_OP_GET_NEXT, "Get Next")                      \
  X(7, RM_OP_GET_PREVIOUS, "Get Previous")              \
  X(8, RM_OP_GET_GREATER, "Get Greater")                \
  X(9, RM_OP_GET_GREATER_EQUAL, "Get Greater or Equal") \
  X(10, RM_OP_GET_LESS, "Get Less")                     \
  X(11, RM_OP_GET_LESS_EQUAL, "Get Less or Equal")      \
  X(12, RM_OP_GET_FIRST, "Get First")                   \
  X(13, RM_OP_GET_LAST, "Get Last")                     \
  X(14, RM_OP_CREATE, "Create")                         \
  X(15, RM_OP_STAT, "Stat")                             \
  X(19, RM_OP_BEGIN, "Begin Transaction")               \
  X(20, RM_OP_END, "End Transaction")                   \
  X(21, RM_OP_ABORT, "Abort Transaction")               \
  X(22, RM_OP_GET_POSITION, "Get Position")             \
  X(23, RM_OP_GET_DIRECT, "Get Direct")                 \
  X(24, RM_OP_STEP_NEXT, "Step Next")                   \
  X(33, RM_OP_STEP_FIRST, "Step First")                 \
  X(34, RM_OP_STEP_LAST, "Step Last")                   \
  X(35, RM_OP_STEP_PREVIOUS, "Step Previous")

enum rm_operation : uint16_t {
#define RM_OPERATION_ENUM(code, name, words) name = code,
  RM_OPERATIONS(RM_OPERATION_ENUM)
#undef RM_OPERATION_ENUM
};

// Added to a get's code (Get Equal to Get Last): the same get, key only (the
// data buffer untouched, length 0).
constexpr uint16_t RM_OP_KEY_ONLY = 50;

// The table as data, for messages and tests.
struct rm_operation_entry {
  uint16_t code;
  const char *name;
  const char *words;
};
inline constexpr rm_operation_entry RM_OPERATION_TABLE[] = {
#define RM_OPERATION_ENTRY(code, name, words) {code, #name, words},
    RM_OPERATIONS(RM_OPERATION_ENTRY)
#undef RM_OPERATION_ENTRY
};

// The operation's name in words ("Get Direct"), or null for a code that is
// no operation (a key-only get among them: its words are its get's).
constexpr const char *rm_operation_words(uint16_t code) {
  for (const rm_operation_entry &e : RM_OPERATION_TABLE)
    if (e.code == code) return e.words;
  return nullptr;
}
