// Run-time binding to the board's wiringPi library. The library exports plain C
// functions with the signatures below (declared here from the calls the agent makes);
// our own wrappers are C++ functions in namespace wpi, so the names never clash.
#include "platform/gpio_board.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>

namespace {

extern "C" {
typedef int (*c_setup_fn)(void);
typedef void (*c_pin_int_fn)(int, int);
typedef int (*c_read_fn)(int);
typedef void (*c_pin_uint_fn)(int, unsigned int);
typedef int (*c_softpwm_create_fn)(int, int, int);
}

struct dl_closer {
    void operator()(void *h) const
    {
        if (h != nullptr) dlclose(h);
    }
};

// The library's entry points.
struct entry_points_t {
    c_setup_fn setup;
    c_pin_int_fn pin_mode;
    c_pin_int_fn pull;
    c_pin_int_fn digital_write;
    c_read_fn digital_read;
    c_pin_int_fn pwm_clock;
    c_pin_uint_fn pwm_range;
    c_pin_int_fn pwm_write;
    c_softpwm_create_fn softpwm_create;
    c_pin_int_fn softpwm_write;
    // The table this one replaced: every table stays reachable, none is freed.
    const entry_points_t *previous;
};
// Published whole by a successful load and never taken back (nor renewed for tests):
// the library keeps software-PWM threads running in its own code, so it is never
// unloaded, and its tables are never freed.
std::atomic<const entry_points_t *> s_library{nullptr};

const entry_points_t &lib() { return *s_library.load(std::memory_order_acquire); }

int board_setup() { return lib().setup(); }
void board_pin_mode(int pin, int mode) { lib().pin_mode(pin, mode); }
void board_pull(int pin, int pud) { lib().pull(pin, pud); }
void board_digital_write(int pin, int value) { lib().digital_write(pin, value); }
int board_digital_read(int pin) { return lib().digital_read(pin); }
void board_pwm_clock(int pin, int divisor) { lib().pwm_clock(pin, divisor); }
void board_pwm_range(int pin, unsigned int range) { lib().pwm_range(pin, range); }
void board_pwm_write(int pin, int value) { lib().pwm_write(pin, value); }
int board_softpwm_create(int pin, int initial, int range) { return lib().softpwm_create(pin, initial, range); }
void board_softpwm_write(int pin, int value) { lib().softpwm_write(pin, value); }

template <typename Fn>
bool resolve(void *handle, const char *symbol, Fn *out, const std::string &library, std::string *error)
{
    dlerror();
    void *p = dlsym(handle, symbol);
    if (p == nullptr) {
        *error = "wiringPi library " + library + ": symbol " + symbol + " missing";
        return false;
    }
    *out = reinterpret_cast<Fn>(p);
    return true;
}

} // namespace

int gpio_board_load(const std::string &library, gpio_backend *out, std::string *error)
{
    std::unique_ptr<void, dl_closer> handle(dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        const char *why = dlerror();
        *error = "wiringPi library " + library + " cannot be loaded: " + (why ? why : "unknown error");
        return -1;
    }
    std::unique_ptr<entry_points_t> e(new entry_points_t{});
    void *h = handle.get();
    if (!resolve(h, "wiringPiSetup", &e->setup, library, error) ||
        !resolve(h, "pinMode", &e->pin_mode, library, error) ||
        !resolve(h, "pullUpDnControl", &e->pull, library, error) ||
        !resolve(h, "digitalWrite", &e->digital_write, library, error) ||
        !resolve(h, "digitalRead", &e->digital_read, library, error) ||
        !resolve(h, "pwmSetClock", &e->pwm_clock, library, error) ||
        !resolve(h, "pwmSetRange", &e->pwm_range, library, error) ||
        !resolve(h, "pwmWrite", &e->pwm_write, library, error) ||
        !resolve(h, "softPwmCreate", &e->softpwm_create, library, error) ||
        !resolve(h, "softPwmWrite", &e->softpwm_write, library, error)) {
        return -1;
    }
    entry_points_t *table = e.release(); // never freed, see above
    table->previous = s_library.load(std::memory_order_acquire);
    while (!s_library.compare_exchange_weak(table->previous, table, std::memory_order_release,
                                            std::memory_order_acquire)) {
    }
    (void)handle.release(); // stays loaded, see above

    *out = gpio_backend{"board",
                        board_setup,
                        board_pin_mode,
                        board_pull,
                        board_digital_write,
                        board_digital_read,
                        board_pwm_clock,
                        board_pwm_range,
                        board_pwm_write,
                        board_softpwm_create,
                        board_softpwm_write};
    return 0;
}
