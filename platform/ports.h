// PC I/O ports of the speaker and the programmable interval timer.
//
// Port 61h: bit 0 gates timer channel 2, bit 1 drives the speaker; the tone
// sounds while both are set, and each time it is switched on it reaches the
// terminal as its bell. Port 42h: channel 2's counter. Writes load the divisor,
// low byte then high byte; reads give the running count, low byte then high
// byte. The counter runs in real time at PC_TIMER_HZ, counting down from the
// divisor and reloading it on reaching zero, so a loop that waits for the
// reload ends in bounded time. Port 43h (mode register) is accepted and ignored.
// Other ports read as FFh. Single-threaded.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t PC_TIMER_HZ = 1193182;

uint8_t pc_inp(uint16_t port);
void pc_outp(uint16_t port, uint8_t value);

// Interrupt flag; only recorded, since nothing here runs from an interrupt.
void pc_disable_interrupts();
void pc_enable_interrupts();

// Test seam: every port write since the last call, as (port, value) pairs.
struct pc_port_write {
  uint16_t port;
  uint8_t value;
};
std::vector<pc_port_write> pc_take_port_writes();
// Test seam: how many times the tone has been switched on.
unsigned pc_tone_count();
