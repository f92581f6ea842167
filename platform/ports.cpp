/*
 * Imitates the speaker port and timer channel 2 in memory. Nothing ticks in the background: a
 * count is worked out from the time since the divisor was loaded whenever it is read. Two flags,
 * one for writes and one for reads, track which half of a 16-bit value comes next on port 42h.
 */
#include "platform/ports.h"

#include <chrono>

#include "platform/terminal.h"

namespace {

uint8_t port_61 = 0;
uint16_t divisor = 0;  // 0 counts as 65536, as on the timer
bool write_high = false;
bool read_high = false;
uint16_t latched = 0;
std::chrono::steady_clock::time_point loaded_at;
unsigned tones = 0;
std::vector<pc_port_write> writes;

uint16_t current_count() {
  const uint64_t span = divisor ? divisor : 65536;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - loaded_at)
                      .count();
  const uint64_t ticks = static_cast<uint64_t>(ns) * PC_TIMER_HZ / 1000000000ull;
  // With divisor 1000 and 2300 ticks gone, the count is 1000 - 300 = 700. The result runs from
  // span down to 1, and a span of 65536 shows as 0 in 16 bits.
  return static_cast<uint16_t>(span - ticks % span);
}

}  // namespace

uint8_t pc_inp(uint16_t port) {
  switch (port) {
    case 0x61:
      return port_61;
    case 0x42:
      if (!read_high) {
        // The whole count is kept at the low-byte read so that both halves belong to one moment.
        // If 0200h fell to 01FFh between the reads, the mixture would be 0100h.
        latched = current_count();
        read_high = true;
        return static_cast<uint8_t>(latched & 0xFF);
      }
      read_high = false;
      return static_cast<uint8_t>(latched >> 8);
    default:
      return 0xFF;
  }
}

void pc_outp(uint16_t port, uint8_t value) {
  writes.push_back({port, value});
  switch (port) {
    case 0x61: {
      const bool was_on = (port_61 & 3) == 3;
      port_61 = value;
      // Only the change to both bits set counts as a tone: writing 3 twice rings once, while 3, 0,
      // 3 rings twice.
      if (!was_on && (value & 3) == 3) {
        ++tones;
        term_bell();
      }
      break;
    }
    case 0x42:
      if (!write_high) {
        divisor = static_cast<uint16_t>((divisor & 0xFF00) | value);
        write_high = true;
      } else {
        divisor = static_cast<uint16_t>((divisor & 0x00FF) | (value << 8));
        write_high = false;
        read_high = false;
        // The count restarts only when the high byte completes the divisor, as with A9h then 04h
        // for 04A9h.
        loaded_at = std::chrono::steady_clock::now();
      }
      break;
    default:
      break;
  }
}

void pc_disable_interrupts() {}
void pc_enable_interrupts() {}

std::vector<pc_port_write> pc_take_port_writes() {
  std::vector<pc_port_write> out;
  out.swap(writes);
  return out;
}

unsigned pc_tone_count() {
  return tones;
}
