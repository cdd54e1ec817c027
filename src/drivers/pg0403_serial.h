// Positioning device 0403: switches the positioning module on the serial port into
// continuous output (a Modbus RTU register write), keeps the last x/y of tags 0..29
// from its position frames and reports them about every half second.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens the port, then reads and publishes until the agent's stop (0). -1 when the port
// cannot be opened.
int pg0403_serial_run();
// Opens and configures the port and sends the continuous-output command. 0 or -1
// (a failed write is logged and still 0).
int pg0403_serial_init_send();
// Hands one tag's position on as a tag_position sample (the heartbeat publishes it).
void pg0403_report_tag(int id, uint16_t x, uint16_t y);

// One pass of the loop (before its 10 ms wait): one read, the frame stored, and every
// 51st pass the publication of all seen tags.
void pg0403_serial_poll();
// The passes before the next publishing one (0: the next publishes); passes that the
// run loop waited through instead (nothing was sent) count toward it.
int pg0403_idle_polls();
void pg0403_count_idle_polls(int n);
// Stores the frame if it is one: more than 16 bytes, byte 10 = 1, tag (byte 8) <= 29.
// True when stored.
bool pg0403_parse_frame(const unsigned char *buf, size_t len);
// The stored position of a tag (x 0 = never seen).
uint16_t pg0403_tag_x(int tag);
uint16_t pg0403_tag_y(int tag);
// Clears the tag table and the pass counter and closes the port (tests).
void pg0403_reset();

// The module's Modbus commands (11 bytes each).
extern const unsigned char start_continuous[11];
extern const unsigned char stop_modbus[11];
