// Keyboard reads over the PC BIOS keyboard service: a key test, the two-call
// read in which an extended key comes as 0 and then its scan code, the last
// scan code, and a wait that returns an extended key as one value.
// Single-threaded.
#pragma once

#include <cstdint>

// 1 if a held scan code or a key is waiting, else 0; takes nothing, never waits.
int16_t kb_hit();
// The character code 0-255; after an extended key, 0 now and its scan code on
// the next call (without waiting).
int16_t kb_getch();
// The scan code of the last key handed out by kb_getch or kb_wait_key.
int16_t kb_last_scan();
// Waits for a key: its character code, or scan code * 256 for an extended key.
// Neither reads nor changes the code held by kb_getch.
int16_t kb_wait_key();
