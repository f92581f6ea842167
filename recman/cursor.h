// An open position block (rm_cursor): its file's connection, its current
// record as it last read or wrote it, and its places in position and key
// order; and the request handler's tables of open blocks and connections,
// which the dispatch (manager.cpp), the snapshots (snapshot.cpp) and the
// caller's transactions (transaction.cpp) share. Used inside the record
// manager only, with the request lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recman/connection.h"
#include "recman/snapshot.h"

// One open position block.
struct rm_cursor {
  uint32_t serial = 0;
  rm_connection *conn = nullptr;
  bool readonly = false;
  // The current record, as this block last read or wrote it. A version of 0
  // matches no stored record: the block must read the record again before it
  // can change it.
  bool has_current = false;
  int64_t position = 0;
  int64_t version = 0;
  std::string data;
  std::string sequences;
  std::string history;  // history.h
  // The connection's transaction serial when the current record was read or
  // written inside a transaction of the caller; 0 outside one.
  uint64_t transaction = 0;
  // The log's mark when the block read or wrote the current record, when known
  // exactly: while the log still has it, nothing was committed since, and the
  // block's copy is the record as it stands.
  bool marked = false;
  rm_wal_mark mark{};
  // Where steps go on from; kept when the current record is deleted.
  bool has_physical = false;
  int64_t physical = 0;
  // The block's place in a key's order; kept when the current record is deleted.
  bool keyed = false;
  int key_no = 0;
  std::string key_value;
  int64_t key_sequence = 0;
};

// The open blocks (by slot; null for a closed one) and the connections,
// one per file and access mode.
extern std::vector<std::unique_ptr<rm_cursor>> rm_cursors;
extern std::vector<std::unique_ptr<rm_connection>> rm_connections;
// A Begin Transaction of the caller is open.
extern bool rm_caller_transaction;
// Whether the upkeep thread runs, which ends snapshots left open; without it
// a snapshot ends with its request.
extern bool rm_upkeep_running;

// Closes the connections that no block uses and no transaction holds.
void rm_drop_unused_connections();
