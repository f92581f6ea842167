// Singly linked lists of elements of any size, the caller's data stored in
// the same allocation as the link, with a head and a tail sentinel inside the
// header (the tail links to itself), and a stable bottom-up merge sort that
// changes only links.
//
// Callers handle data positions (the address just after a node's link); the
// head sentinel's data position (list_head_position) anchors insertions and
// removals at the front. Allocation failure prints a message on standard
// error and raises SIGABRT; if a handler returns, the call gives null.
// Invariants, between operations:
//   1. Following links from the head sentinel passes every element once and
//      ends at the tail sentinel.
//   2. The tail sentinel links to itself.
//   3. count = insertions - removals.
// Single-threaded: list_sort keeps its state in module variables, so a
// comparison callback must not sort a list itself.
#pragma once

#include <cstdint>

struct list_node {
  list_node *next;
};

struct list_hdr {
  int16_t count;            // elements inserted minus elements removed
  list_node *head;          // always &head_sentinel
  list_node *tail;          // always &tail_sentinel
  list_node head_sentinel;  // links to the first element, or to the tail
  list_node tail_sentinel;  // links to itself
};

list_hdr *list_new();
void *list_node_new(uint16_t data_size);
void list_node_free(void *data);
// The data position of the head sentinel, for inserting at the front.
void *list_head_position(list_hdr *list);
// REQUIRES: anchor is the head position or an element of list.
void list_insert_after(list_hdr *list, void *data, void *anchor);
// REQUIRES: an element follows anchor. The node is unlinked, not freed.
void *list_remove_after(list_hdr *list, void *anchor);
void *list_first(list_hdr *list);
void *list_next(void *data);
// Calls release on every element in order (it frees them), then frees the header.
void list_free(list_hdr *list, void (*release)(void *data));
// compare > 0 when its first element belongs after its second; stable.
void list_sort(list_hdr *list, int (*compare)(const void *a, const void *b));
