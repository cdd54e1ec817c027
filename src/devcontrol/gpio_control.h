// Pin and PWM commands (message 4) and the gun timer.
#pragma once

// The single entry for pin commands.
void device_gpio_control(int id, int pin, int val);
// Init function of tanks 202-204: starts the turret limit task (exactly once).
void device_gpio_control_threadpoll_init();
// Start-up row 8: 0, or -1 for models without a gun timer.
int device_shot_cooling_init();
// Burst-timed software PWM write.
void device_shoting_check(int pin, int duty);
// The fast input poll, every 5 ms on the clock thread (acts only for model 103).
void device_fast_read();
