// Tank guns: recoil task, 0204 counters and shot switch, task shutdown.
#pragma once

// After every pin command of message 4 except on car 0102.
void tank_shot_stop_control(int id, int pin, int val);
// Close function of tanks 0202-0204 and the pan-tilt heads.
void device_poilthread_close();
