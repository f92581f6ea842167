/*
 * Each block handed out here comes from mem_alloc, which sends a failed heap request to
 * out_of_memory and so has no null to return. The copying, resizing and zeroing calls build on it
 * and need no test of their own.
 */
#include "fatal/memory.h"

#include <cstring>

#include "fatal/fatal.h"
#include "platform/heap.h"
#include "screen/keyboard.h"
#include "screen/screen.h"

void *mem_alloc(uint16_t size) {
  void *block = pc_heap_alloc(size == 0 ? 1 : size);
  if (!block) out_of_memory();
  return block;
}

char *mem_strdup(const char *text) {
  const size_t length = std::strlen(text);
  // A length of 65535 would make length + 1 wrap to 0 in 16 bits, and 65536 bytes would then be
  // copied into a one-byte block.
  if (length > 0xFFFE) out_of_memory();  // beyond a 16-bit block
  char *copy = static_cast<char *>(mem_alloc(static_cast<uint16_t>(length + 1)));
  std::memcpy(copy, text, length + 1);
  return copy;
}

void *mem_resize(void *old, uint16_t old_size, uint16_t new_size) {
  // The new block is taken while the old one is still held, so the heap must have room for both
  // until the copy is done.
  void *block = mem_alloc(new_size);
  if (!old) return block;
  const uint16_t n = old_size < new_size ? old_size : new_size;
  std::memcpy(block, old, n);
  mem_free(old);
  return block;
}

void *mem_zalloc(uint16_t size) {
  void *block = mem_alloc(size);
  std::memset(block, 0, size);
  return block;
}

void mem_free(void *block) {
  pc_heap_free(block);
}

void out_of_memory() {
  fatal_enter();
  ++fatal_depth;
  fatal_report(0, "There is not enough memory to continue.");
  scr_printf("Please either reduce your memory requirements\n");
  scr_printf("or install more memory, and try again.\n");
  scr_set_attr(0x4E);
  scr_printf("    << Press any key to proceed >>");
  kb_wait_key();
  fatal_exit();
  fatal_resume_column = scr_wherex();
  fatal_resume_row = scr_wherey();
  std::longjmp(fatal_resume, 49);
}
