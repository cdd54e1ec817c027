// The ten GPIO operations of the board's wiringPi library, with wiringPi's pin numbers,
// codes and ranges. They live in namespace wpi so that our symbols never clash with the
// library's own when it is loaded at run time.
//
// The backend is chosen by RCAGENT_HARDWARE in wpi::wiringPiSetup():
//   board - libwiringPi.so loaded with dlopen (RCAGENT_WIRINGPI_LIB names the file);
//   sim   - the simulated board of gpio_sim.h;
//   auto  - board when the library loads, else sim with a warning.
// The default is board: a board whose library cannot be loaded fails start-up.
// Before wiringPiSetup() has chosen a backend the calls go to the simulated board.
#pragma once

namespace wpi {

// Pin modes, pull and levels, as wiringPi numbers them.
constexpr int INPUT = 0;
constexpr int OUTPUT = 1;
constexpr int PWM_OUTPUT = 2;
constexpr int PUD_UP = 2;

// Chooses and starts the backend; -1 on failure (library or symbol missing when the
// board was asked for, or the library's own setup failing), else the library's result.
int wiringPiSetup();
void pinMode(int pin, int mode);
void pullUpDnControl(int pin, int pud);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
void pwmWrite(int pin, int value);
int softPwmCreate(int pin, int initial, int range);
void softPwmWrite(int pin, int value);
// The last value written to software PWM `pin` (as clamped), 0 before any write. The
// library cannot be asked, so the front end remembers it.
int softPwmValue(int pin);

// The valid values of a hardware PWM output (a servo's or speed controller's pulse
// range, in units of the output's range): every later pwmWrite to `pin` is held inside
// min..max, whatever computed it. Set once, before the output is first written.
void pwmSetLimit(int pin, int min, int max);

// Tests: forgets the outputs' ranges, limits and last software PWM values (as at start).
void gpio_ranges_reset_for_tests();

// "board" or "sim": the backend in use (after wiringPiSetup()).
const char *backend_name();

} // namespace wpi
