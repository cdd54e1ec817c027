// Pin sets, pin set-up and the default (rest) functions.
#pragma once

#include <initializer_list>
#include <span>

extern int g_gpiowpi[30];
extern int g_gpiocount;
extern int g_gpio_pwm[20];
extern int g_gpio_softpwmcount;
extern int g_gpio_input[20];
extern int g_gpio_inputcount;

void init_gpiowpi(std::span<const int> list);
void init_gpiopwm(std::span<const int> list);
void init_gpio_input(std::span<const int> list);

void physics_pwm_init();
void car0106_pwm_init_empty();

void pin_all_default();
void pwm_all_default();

// Writes 0 to every output (software PWM output) except the kept pins, in set order:
// the models' own default functions.
void outputs_default_except(std::initializer_list<int> kept);
void softpwm_default_except(std::initializer_list<int> kept);
