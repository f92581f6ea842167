/*
 * Keeps singly linked lists whose callers hold pointers to the data, with the link node directly
 * before it. Two sentinels embedded in the list header spare insertion and removal an empty-list
 * case. The tail sentinel links to itself, which lets list_next find the end without the list and
 * keeps the walks of list_sort in bounds. The sort merges ever longer runs by relinking nodes.
 */
#include "support/list.h"

#include <csignal>
#include <cstdio>

#include "support/alloc.h"

namespace {

// Set by list_sort for merge, so compare must not start another sort.
list_node *sort_tail = nullptr;
int (*sort_compare)(const void *, const void *) = nullptr;

void *position_of(list_node *node) {
  return node + 1;
}
list_node *node_of(void *data) {
  return static_cast<list_node *>(data) - 1;
}

// Merges two runs that each end at the tail sentinel; *final receives the
// merged run's last node.
list_node *merge(list_node *a, list_node *b, list_node **final) {
  list_node *z = sort_tail;
  // The sentinel serves as the merged run's head: the first link lands in z->next, is read back as
  // the result, and z is then linked to itself again.
  list_node *c = z;
  while (a != z && b != z) {
    // On a tie the node from a goes first, which keeps the sort stable.
    if (sort_compare(position_of(a), position_of(b)) > 0) {
      c->next = b;
      c = b;
      b = b->next;
    } else {
      c->next = a;
      c = a;
      a = a->next;
    }
  }
  c->next = a != z ? a : b;
  while (c->next != z) c = c->next;
  *final = c;
  list_node *merged = z->next;
  z->next = z;
  return merged;
}

}  // namespace

list_hdr *list_new() {
  auto *list = static_cast<list_hdr *>(sup_malloc(sizeof(list_hdr)));
  if (!list) {
    std::fputs("Insufficient memory to allocate list\n", stderr);
    std::raise(SIGABRT);
    return nullptr;
  }
  list->count = 0;
  list->head = &list->head_sentinel;
  list->tail = &list->tail_sentinel;
  list->tail_sentinel.next = list->tail;
  list->head_sentinel.next = list->tail;
  return list;
}

void *list_node_new(uint16_t data_size) {
  auto *node = static_cast<list_node *>(sup_malloc(sizeof(list_node) + data_size));
  if (!node) {
    std::fputs("Not enough memory to allocate list node.\n", stderr);
    std::raise(SIGABRT);
    return nullptr;
  }
  return position_of(node);
}

void list_node_free(void *data) {
  sup_free(node_of(data));
}

void *list_head_position(list_hdr *list) {
  return position_of(list->head);
}

void list_insert_after(list_hdr *list, void *data, void *anchor) {
  list_node *node = node_of(data), *at = node_of(anchor);
  node->next = at->next;
  at->next = node;
  ++list->count;
}

// The anchor must have a data node after it; the node is unlinked, not freed.
void *list_remove_after(list_hdr *list, void *anchor) {
  list_node *at = node_of(anchor);
  list_node *taken = at->next;
  at->next = taken->next;
  --list->count;
  return position_of(taken);
}

void *list_first(list_hdr *list) {
  list_node *first = list->head->next;
  return first == list->tail ? nullptr : position_of(first);
}

void *list_next(void *data) {
  list_node *after = node_of(data)->next;
  return after->next == after ? nullptr : position_of(after);
}

void list_free(list_hdr *list, void (*release)(void *data)) {
  for (list_node *n = list->head->next; n != list->tail;) {
    list_node *next = n->next;
    release(position_of(n));
    n = next;
  }
  sup_free(list);
}

void list_sort(list_hdr *list, int (*compare)(const void *a, const void *b)) {
  sort_tail = list->tail;
  sort_compare = compare;
  list_node *const z = list->tail;
  list_node *const h = list->head;
  list_node *run1 = z;
  // Ends when the pass's last run1 still heads the list, so that pass merged a single pair. An
  // empty list makes no pass; 5 items take n = 1, 2, 4 and, if the head changed, 8.
  for (size_t n = 1; h->next != run1; n *= 2) {
    list_node *rest = h->next;
    list_node *last = h;
    while (rest != z) {
      run1 = rest;
      list_node *t = run1;
      // The self-linked tail holds t in place when fewer than n nodes are left, so run2 may be
      // short or empty.
      for (size_t i = 1; i < n; ++i) t = t->next;
      list_node *run2 = t->next;
      t->next = z;
      t = run2;
      for (size_t i = 1; i < n; ++i) t = t->next;
      rest = t->next;
      t->next = z;
      list_node *final = nullptr;
      last->next = merge(run1, run2, &final);
      last = final;
    }
  }
}
