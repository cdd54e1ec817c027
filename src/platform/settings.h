// The agent's settings: one table of keys (src/platform/settings.cpp), read from
// systemd EnvironmentFile-style files and overridden key by key by environment
// variables. The files: the package's /usr/lib/rcagent/rcagent.conf.d/*.conf (the
// fleet's values, replaced on upgrade), then the administrator's
// /etc/rcagent/rcagent.conf; or only the one file RCAGENT_CONFIG names.
#pragma once

#include <string>
#include <vector>

enum setting_kind {
    SETTING_TEXT,   // any text
    SETTING_INT,    // decimal integer within [min, max]
    SETTING_NUMBER, // decimal number within [min, max]
    SETTING_CHOICE, // one of the '|'-separated words in `choices`
    SETTING_PATH,   // empty or an absolute path
    SETTING_URL,    // empty or an http:// or https:// address
};

struct setting_def {
    const char *key;
    const char *default_value;
    setting_kind kind;
    double min;          // SETTING_INT / SETTING_NUMBER: the range of the value;
    double max;          // SETTING_TEXT with max > 0: the length of a non-empty value
    const char *choices; // SETTING_CHOICE
    bool secret;         // never logged or shown
    const char *description;
};

// The whole table, ended by an entry whose key is null.
const setting_def *settings_table();

// Loads the file and the environment into the current values. Returns 0, or -1 after
// printing one line per bad value to standard error ("setting KEY: expected ...").
// Unknown RCAGENT_ keys only warn, naming the nearest known key. Safe to call again
// (tests change the environment and reload).
int settings_load();

// Current value of a key from the table; an unknown key is a programming error and
// aborts. Values are fixed after settings_load(), so reading needs no lock. The
// reference stays valid for the whole process and shows the value of the last load or
// set, so a caller on a hot path may keep it instead of looking the key up again.
const std::string &setting_str(const char *key);
long setting_int(const char *key);
double setting_number(const char *key);

// Changes one value in memory (tests and the simulator); returns -1 when the key is
// unknown or the value is of the wrong form.
int setting_set(const char *key, const char *value);

// Warnings gathered by the last settings_load() (unknown keys, a file readable by
// others); start-up logs them once the log is open. Never contains a secret's value.
const std::vector<std::string> &settings_warnings();

// The example settings file: every key with its default and meaning.
std::string settings_example_text();
