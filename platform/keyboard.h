// PC keyboard service (INT 16h functions 00h and 01h): key events as a
// character code and a scan code, decoded from the presenter's terminal.
//
// The terminal is in raw mode only while a key is awaited; a read takes the
// bytes of one key and nothing more, and a test for a waiting key takes
// nothing, so keys typed ahead stay input (for later reads, or for the shell
// after the program). Nothing here allocates. Decoded: printable
// ASCII with US-layout scan codes, control letters, Enter, Escape, Backspace,
// Tab, F1 to F12, the arrows, Home, End, Page Up, Page Down, Insert and Delete
// (extended keys as character 0 and their scan code). Other bytes come as
// themselves with scan code 0. With no terminal, or once its input has ended,
// a wait returns at once as Enter (13, scan code 28), so an unattended run
// never hangs. Tests script the keys. Single-threaded.
#pragma once

#include <cstdint>
#include <vector>

struct pc_key {
  uint8_t ch;    // character code, 0 for an extended key
  uint8_t scan;  // scan code
};

// Function 00h: waits for a key and takes it.
pc_key pc_kbd_read();
// Function 01h: whether a key is waiting; does not wait or take it.
bool pc_kbd_peek();

// Decodes one key from the bytes at the start of input; returns the number of
// bytes used, or 0 when more bytes are needed (an incomplete sequence).
// A lone ESC, or ESC and the start of a known sequence, needs more bytes unless
// `complete` says no more follow; then it is decoded as Escape.
int pc_kbd_decode(const uint8_t *input, int length, bool complete, pc_key *key);

// Test seam: keys are taken from this script (up to 64 keys) instead of the
// terminal; once it is used up, input counts as ended. pc_kbd_unscript returns
// to the terminal.
void pc_kbd_script(const std::vector<pc_key> &keys);
void pc_kbd_unscript();
