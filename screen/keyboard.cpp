#include "screen/keyboard.h"

#include "platform/keyboard.h"

namespace {

struct kb_state_t {
  uint8_t pending_scan = 0;  // scan code announced by kb_getch, not yet returned
  uint8_t pending = 0;       // nonzero while a pending scan code is held
  uint8_t last_scan = 0;     // scan code of the last key handed out
} kb_state;

}  // namespace

int16_t kb_hit() {
  if (kb_state.pending) return 1;
  return pc_kbd_peek() ? 1 : 0;
}

int16_t kb_getch() {
  if (kb_state.pending) {
    kb_state.pending = 0;
    kb_state.last_scan = kb_state.pending_scan;
    return kb_state.pending_scan;
  }
  const pc_key key = pc_kbd_read();
  if (key.ch == 0) {
    kb_state.pending_scan = key.scan;
    kb_state.pending = 1;
  }
  kb_state.last_scan = key.scan;
  return key.ch;
}

int16_t kb_last_scan() {
  return kb_state.last_scan;
}

int16_t kb_wait_key() {
  const pc_key key = pc_kbd_read();
  kb_state.last_scan = key.scan;
  return key.ch != 0 ? key.ch : static_cast<int16_t>(key.scan << 8);
}
