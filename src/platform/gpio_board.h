// The board backend: the ten operations of the board's wiringPi library, loaded at run
// time with dlopen so that the agent builds and runs without it.
#pragma once

#include <string>

struct gpio_backend {
    const char *name;
    int (*wiringPiSetup)();
    void (*pinMode)(int pin, int mode);
    void (*pullUpDnControl)(int pin, int pud);
    void (*digitalWrite)(int pin, int value);
    int (*digitalRead)(int pin);
    void (*pwmSetClock)(int pin, int divisor);
    void (*pwmSetRange)(int pin, unsigned int range);
    void (*pwmWrite)(int pin, int value);
    int (*softPwmCreate)(int pin, int initial, int range);
    void (*softPwmWrite)(int pin, int value);
};

// Loads `library` and resolves all ten functions into *out (name "board"). 0 on
// success; -1 with a message naming the library or the missing symbol in *error.
// A loaded library stays loaded for the life of the process.
int gpio_board_load(const std::string &library, gpio_backend *out, std::string *error);
