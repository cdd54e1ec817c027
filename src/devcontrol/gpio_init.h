// Pin sets, pin set-up and the default (rest) functions.
#pragma once

#include <array>
#include <initializer_list>
#include <span>

// The model's pin sets, filled by the init functions below at binding.
struct pin_sets_t {
    std::array<int, 30> outputs{};
    int output_count = 0;
    std::array<int, 20> soft_pwm{};
    int soft_pwm_count = 0;
    std::array<int, 20> inputs{};
    int input_count = 0;

    std::span<const int> output_pins() const { return {outputs.data(), size_t(output_count)}; }
    std::span<const int> soft_pwm_pins() const { return {soft_pwm.data(), size_t(soft_pwm_count)}; }
    std::span<const int> input_pins() const { return {inputs.data(), size_t(input_count)}; }
};
// A copy of the pin sets, taken under their lock.
pin_sets_t gpio_pin_sets();
// Whether `pin` is in the output set / the software PWM set.
bool pin_in_outputs(int pin);
bool pin_in_soft_pwm(int pin);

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
