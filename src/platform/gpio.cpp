// wpi:: front end: every call goes to the backend chosen by wiringPiSetup().
#include "platform/gpio.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "modules/logger/mylog.h"
#include "platform/flight_ring.h"
#include "platform/gpio_board.h"
#include "platform/gpio_sim.h"
#include "platform/module_state.h"
#include "platform/settings.h"

namespace {

int sim_setup_entry() { return sim_board_setup(); }

const gpio_backend s_sim_backend{
    "sim",           sim_setup_entry, sim_pinMode,  sim_pullUpDnControl, sim_digitalWrite, sim_digitalRead,
    sim_pwmSetClock, sim_pwmSetRange, sim_pwmWrite, sim_softPwmCreate,   sim_softPwmWrite};
constexpr int RANGE_PINS = 64;

// The chosen backend and each output's set-up: every member a lone value, read on every
// output write without a lock. Registered: renewing the module states clears the
// outputs' set-up; the backend stays as wiringPiSetup() chose it.
struct gpio_state_t final : renewable {
    gpio_backend board{}; // filled by the loader before `backend` points to it
    // Until wiringPiSetup() has chosen, calls reach the simulated board.
    std::atomic<const gpio_backend *> backend{&s_sim_backend};
    // The range each PWM output was set up with (pwmSetRange, softPwmCreate); -1 = none.
    // Every value written is clamped to 0..range, so an outside number (a command value
    // far out of range, an overflow in a curve) never reaches the hardware as another duty.
    std::atomic<long> pwm_range[RANGE_PINS];
    std::atomic<long> soft_range[RANGE_PINS];
    // A hardware PWM output's valid values (pwmSetLimit), both ends packed in one word so
    // that a write never sees one end changed without the other; -1 = none.
    std::atomic<long long> pwm_limit[RANGE_PINS];
    std::atomic<int> soft_value[RANGE_PINS]; // the last software PWM value of each output

    gpio_state_t() { gpio_state_t::renew(); }
    void renew() override
    {
        for (int i = 0; i < RANGE_PINS; i++) {
            pwm_range[i] = -1;
            soft_range[i] = -1;
            pwm_limit[i] = -1;
            soft_value[i] = 0;
        }
    }
} s_gpio;

const gpio_backend *backend() { return s_gpio.backend.load(std::memory_order_acquire); }

int clamp_to(const std::atomic<long> *ranges, int pin, int value)
{
    if (value < 0) return 0;
    if (pin < 0 || pin >= RANGE_PINS) return value;
    const long range = ranges[pin].load(std::memory_order_relaxed);
    return range >= 0 && value > range ? int(range) : value;
}

int limit_to(int pin, int value)
{
    if (pin < 0 || pin >= RANGE_PINS) return value;
    const long long limit = s_gpio.pwm_limit[pin].load(std::memory_order_relaxed);
    if (limit < 0) return value;
    const int lo = int(limit >> 32);
    const int hi = int(limit & 0xffffffff);
    return value < lo ? lo : value > hi ? hi : value;
}

void set_range(std::atomic<long> *ranges, int pin, long range)
{
    if (pin >= 0 && pin < RANGE_PINS) ranges[pin] = range;
}

// A loader failure must be seen even before the log is up (start-up then ends).
void report_error(const std::string &text)
{
    if (mylog_is_open()) {
        my_zlog_error("%s", text.c_str());
    } else {
        fprintf(stderr, "%s\n", text.c_str());
    }
}

} // namespace

namespace wpi {

int wiringPiSetup()
{
    const std::string &mode = setting_str("RCAGENT_HARDWARE");
    if (mode == "sim") {
        s_gpio.backend.store(&s_sim_backend, std::memory_order_release);
        return sim_board_setup();
    }
    std::string error;
    const std::string &library = setting_str("RCAGENT_WIRINGPI_LIB");
    if (gpio_board_load(library, &s_gpio.board, &error) != 0) {
        if (mode == "board") {
            // Never a silent simulator on a vehicle: say what is missing and how to ask
            // for the simulated board, on standard error too (the service's journal).
            const std::string line = error + " (RCAGENT_HARDWARE=board; RCAGENT_WIRINGPI_LIB names the library, "
                                             "RCAGENT_HARDWARE=sim runs the simulated board)";
            report_error(line);
            if (mylog_is_open()) fprintf(stderr, "%s\n", line.c_str());
            return -1;
        }
        // auto: a development machine without the library.
        my_zlog_warn("%s; using the simulated board", error.c_str());
        if (!mylog_is_open()) fprintf(stderr, "%s; using the simulated board\n", error.c_str());
        s_gpio.backend.store(&s_sim_backend, std::memory_order_release);
        return sim_board_setup();
    }
    s_gpio.backend.store(&s_gpio.board, std::memory_order_release);
    int rc = s_gpio.board.wiringPiSetup();
    if (rc == -1) report_error("wiringPi setup failed (" + library + ")");
    return rc;
}

void pinMode(int pin, int mode) { backend()->pinMode(pin, mode); }
void pullUpDnControl(int pin, int pud) { backend()->pullUpDnControl(pin, pud); }
void digitalWrite(int pin, int value)
{
    flight_output(FLIGHT_OUT_DIGITAL, pin, value);
    backend()->digitalWrite(pin, value);
}
int digitalRead(int pin) { return backend()->digitalRead(pin); }
void pwmSetClock(int pin, int divisor) { backend()->pwmSetClock(pin, divisor); }
void pwmSetRange(int pin, unsigned int range)
{
    set_range(s_gpio.pwm_range, pin, long(range));
    backend()->pwmSetRange(pin, range);
}
void pwmWrite(int pin, int value)
{
    const int v = clamp_to(s_gpio.pwm_range, pin, limit_to(pin, value));
    if (v != value) flight_emit(flight_ev::output_clamped, pin, value, v, FLIGHT_OUT_PWM);
    flight_output(FLIGHT_OUT_PWM, pin, v);
    backend()->pwmWrite(pin, v);
}
void pwmSetLimit(int pin, int min, int max)
{
    if (pin < 0 || pin >= RANGE_PINS || min < 0 || max < min) return;
    s_gpio.pwm_limit[pin] = (static_cast<long long>(min) << 32) | max;
}
int softPwmCreate(int pin, int initial, int range)
{
    set_range(s_gpio.soft_range, pin, range);
    const int rc = backend()->softPwmCreate(pin, initial, range);
    if (pin >= 0 && pin < RANGE_PINS) s_gpio.soft_value[pin] = clamp_to(s_gpio.soft_range, pin, initial);
    return rc;
}
void softPwmWrite(int pin, int value)
{
    const int v = clamp_to(s_gpio.soft_range, pin, value);
    if (v != value) flight_emit(flight_ev::output_clamped, pin, value, v, FLIGHT_OUT_SOFT_PWM);
    flight_output(FLIGHT_OUT_SOFT_PWM, pin, v);
    backend()->softPwmWrite(pin, v);
    if (pin >= 0 && pin < RANGE_PINS) s_gpio.soft_value[pin] = v;
}
int softPwmValue(int pin) { return pin >= 0 && pin < RANGE_PINS ? s_gpio.soft_value[pin].load() : 0; }

const char *backend_name() { return backend()->name; }

void gpio_ranges_reset_for_tests() { s_gpio.renew(); }

} // namespace wpi
