// The settings table and its loader. See settings.h for the sources and their order.
#include "platform/settings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/os_error.h"

// Keeps one string per row of a fixed table of settings and hands it out by key, as text or
// converted to a number. A load starts from the defaults and lets the configuration files and then
// the environment overwrite them in a private loader; each value must pass the check for its row's
// kind, and the result moves into the shared array only at the end. The getters convert on every
// call and do not check again, so they rely on that step. The same table also yields the text of
// the example file, which keeps keys, limits and documentation together.
extern char **environ;

namespace {

// Read only when RCAGENT_CONFIG is unset or empty, and it may be absent without an error.
constexpr const char *kDefaultFile = "/etc/rcagent/rcagent.conf";
// The package's own values (the fleet's), replaced by every upgrade; the file above is
// the administrator's and overrides them key by key.
constexpr const char *kPackageDir = "/usr/lib/rcagent/rcagent.conf.d";

// One row per key. Keep rows short; min/max only matter for the kinds that use them.
const setting_def s_table[] = {
    // key, default, kind, min, max, choices, secret, description
    {"RCAGENT_ROOT", "/", SETTING_PATH, 0, 0, nullptr, false,
     "File-system root put in front of every absolute path the agent uses (\"/\" on the board)."},
    {"RCAGENT_HARDWARE", "board", SETTING_CHOICE, 0, 0, "auto|board|sim", false,
     "GPIO back end: board (the wiringPi library; start-up fails without it), sim (the simulated board) or auto "
     "(board when the library loads, else sim)."},
    {"RCAGENT_WIRINGPI_LIB", "libwiringPi.so", SETTING_TEXT, 0, 0, nullptr, false,
     "wiringPi shared library to load (a name searched by the dynamic loader, or a path)."},
    {"RCAGENT_SIM_TRACE", "", SETTING_PATH, 0, 0, nullptr, false,
     "Simulated board: file that receives one line per GPIO operation (empty: no trace)."},
    {"RCAGENT_SIM_INPUTS", "", SETTING_PATH, 0, 0, nullptr, false,
     "Simulated board: file with input pin levels and ADC voltages (empty: none)."},
    {"RCAGENT_STARTUP_WAIT_SCALE", "1", SETTING_NUMBER, 0, 100, nullptr, false,
     "Factor for the fixed one-shot waits during start-up (0 skips them)."},
    {"RCAGENT_START_RETRY_SECONDS", "5", SETTING_NUMBER, 0, 60, nullptr, false,
     "Wait after a failed start-up before the process ends and is started again; it doubles with each "
     "further failure in a row, up to 12 times this (0: no wait)."},
    {"RCAGENT_LOG_QUEUE", "1024", SETTING_INT, 1, 1048576, nullptr, false,
     "Size of the asynchronous log queue, in records (about 400 bytes each, allocated at "
     "start-up); the oldest records are dropped when it is full."},
    {"RCAGENT_LOG_MAX_BYTES", "209715200", SETTING_INT, 4096, 1099511627776, nullptr, false,
     "Largest size of the day's log file: a file above it is deleted at start-up, and a running log that "
     "would grow past it starts again empty."},
    {"RCAGENT_LOG_REPEAT_SECONDS", "30", SETTING_INT, 1, 86400, nullptr, false,
     "Identical log records in a row are written once, their repeats as one \"(repeated N times in T s)\" "
     "line: when another record comes, or at the latest this many seconds after the first repeat."},
    {"RCAGENT_FLIGHT_RECORDER", "on", SETTING_CHOICE, 0, 0, "on|off", false,
     "Flight recorder: the last minute of events kept in memory (about 0.8 MiB) and written down at every "
     "incident; off keeps no events at all (no live stream, no records, no events topic)."},
    {"RCAGENT_EVENTS_LIVE", "off", SETTING_CHOICE, 0, 0, "on|off", false,
     "Live event stream: one JSON object per event in <log dir>/events.jsonl (emptied at each start and at "
     "1 MiB), for the dashboard of scripts/run, which sets it on; off writes none (the flight records are kept "
     "either way)."},
    {"RCAGENT_EVENTS_TOPIC", "", SETTING_TEXT, 0, 0, nullptr, false,
     "MQTT topic that also receives the events, at most 5 messages a second ({device} is replaced by the device "
     "number; empty: not published)."},
    {"RCAGENT_FLIGHT_DIR_MAX_BYTES", "20971520", SETTING_INT, 65536, 1099511627776, nullptr, false,
     "Largest total size of the flight records in <log dir>/flight; the oldest are removed."},
    {"RCAGENT_IPC_USERS", "orangepi", SETTING_TEXT, 0, 0, nullptr, false,
     "Comma-separated user names allowed to send commands over the local socket."},
    {"RCAGENT_I2C_DEVICE", "/dev/i2c-2", SETTING_PATH, 0, 0, nullptr, false,
     "I2C character device of the battery converter."},
    {"RCAGENT_CONFIG_URL", "", SETTING_URL, 0, 0, nullptr, false,
     "Base address of the cloud configuration service."},
    {"RCAGENT_DEFAULT_BROKER", "", SETTING_TEXT, 0, 0, nullptr, false,
     "Broker used when the cloud configuration names none (empty: none)."},
    {"RCAGENT_CAMERA_PAGE_BASE", "", SETTING_URL, 0, 0, nullptr, false,
     "Base address of the camera page shown in the browser."},
    {"RCAGENT_ALLOW_PLAIN_CLOUD", "off", SETTING_CHOICE, 0, 0, "off|on", false,
     "on: a plain http RCAGENT_CONFIG_URL (or download address) is used for the broker list and the video "
     "helper's downloads all the same (off: only https, or http to this machine)."},
    {"RCAGENT_CA_FILE", "", SETTING_PATH, 0, 0, nullptr, false,
     "CA bundle for HTTPS certificate checks, used instead of the system's (empty: the system's)."},
    {"RCAGENT_MESSAGE_KEY", "", SETTING_TEXT, 16, 16, nullptr, true,
     "Key of the encrypted message bodies: 16 characters (empty: encrypted bodies are refused)."},
    {"RCAGENT_ACCESS_STRICT", "off", SETTING_CHOICE, 0, 0, "off|on", false,
     "on: back-end messages (2002, 2006, 2011, 2013, 2016, 2028) are taken only from ser2dev/<number>, and while "
     "the access check is on a control command drives only with a token the back end has confirmed (the "
     "first commands of a new token are refused until its 2006 arrives). off: as the peers speak it."},
    {"RCAGENT_BROKER_PORT", "1883", SETTING_INT, 1, 65535, nullptr, false, "TCP port of the MQTT brokers."},
    {"RCAGENT_BROKER_USER", "admin", SETTING_TEXT, 0, 0, nullptr, false, "User name for the MQTT brokers."},
    {"RCAGENT_BROKER_PASSWORD", "", SETTING_TEXT, 0, 0, nullptr, true,
     "Password for the MQTT brokers (no built-in value: set it here; unset is a start-up error)."},
    {"RCAGENT_BROKER_TLS", "off", SETTING_CHOICE, 0, 0, "off|on", false,
     "TLS to the MQTT brokers (on: certificate chain and host name always verified; set RCAGENT_BROKER_PORT, "
     "usually 8883)."},
    {"RCAGENT_BROKER_CA_FILE", "", SETTING_PATH, 0, 0, nullptr, false,
     "CA certificates (PEM) that the brokers' certificates must chain to (empty: the system's)."},
    {"RCAGENT_BROKER_CERT_FILE", "", SETTING_PATH, 0, 0, nullptr, false,
     "Client certificate (PEM) shown to the brokers (empty: none)."},
    {"RCAGENT_BROKER_KEY_FILE", "", SETTING_PATH, 0, 0, nullptr, false,
     "Private key (PEM) of the client certificate (empty: none)."},
    {"RCAGENT_SERIAL_PORT", "/dev/ttyUSB0", SETTING_PATH, 0, 0, nullptr, false,
     "USB serial port of the motor, servo and positioning controllers."},
    {"RCAGENT_PROMPT_STORE_URL", "", SETTING_URL, 0, 0, nullptr, false,
     "Full address of the voice prompts' folder, e.g. https://store.example.com/car/audio/ (a prompt is fetched "
     "from it followed by its file name, or by <language>/<file name>; a missing final / is added)."},
    {"RCAGENT_TTS_URL", "", SETTING_URL, 0, 0, nullptr, false,
     "Full address of the text-to-speech endpoint, e.g. https://tts.example.com/api/v1/tts (https only, as the "
     "access token goes with every request; plain http only to this machine)."},
    {"RCAGENT_TTS_APPID", "3186240791", SETTING_TEXT, 0, 0, nullptr, false,
     "Application id at the text-to-speech service."},
    {"RCAGENT_TTS_TOKEN", "", SETTING_TEXT, 0, 0, nullptr, true,
     "Access token for the text-to-speech service (no built-in value: set it here; empty: no speech)."},
    {"RCAGENT_PING_TARGETS", "www.baidu.com,www.bing.com,@broker,@config,223.5.5.5,8.8.8.8", SETTING_TEXT, 0, 0,
     nullptr, false,
     "Comma-separated hosts pinged in order to check that the internet is reachable; @broker and @config stand "
     "for the hosts of RCAGENT_DEFAULT_BROKER and RCAGENT_CONFIG_URL."},
    {"RCAGENT_CONNECTIVITY_HOST", "connectivitycheck.gstatic.com", SETTING_TEXT, 0, 0, nullptr, false,
     "Host[:port] serving /generate_204 with status 204 over HTTPS and HTTP (empty: not asked)."},
    {"RCAGENT_VPN_HOSTNAME", "", SETTING_TEXT, 0, 0, nullptr, false,
     "Host name of the device in the remote-access VPN (empty: the device number)."},
    {"RCAGENT_DESKTOP_USER", "orangepi", SETTING_TEXT, 0, 0, nullptr, false,
     "Board user that desktop programs (browser, players) run as."},
    {"RCAGENT_DISPLAY", ":0", SETTING_TEXT, 0, 0, nullptr, false, "X display of the board's desktop."},
    {"RCAGENT_XAUTHORITY", "/home/orangepi/.Xauthority", SETTING_PATH, 0, 0, nullptr, false,
     "X authority file of the desktop user."},
    {"RCAGENT_REBOOT_WAIT_S", "60", SETTING_INT, 1, 3600, nullptr, false,
     "Longest wait of a reboot request (message 2011, a rename) for the vehicle to be stopped (no control "
     "command and no automatic program for 1 s); a vehicle still driven then is not rebooted."},
    {"RCAGENT_ARCHIVE_PASSWORD", "", SETTING_TEXT, 0, 0, nullptr, true,
     "Password of the video helper archive (no built-in value; empty: the archive is not unpacked)."},
    {nullptr, nullptr, SETTING_TEXT, 0, 0, nullptr, false, nullptr},
};

// The last row has a null key and only marks the end for users of settings_table(). It is left out
// of the count because the loops below pass each key to strcmp() or build strings from it.
constexpr size_t kCount = sizeof(s_table) / sizeof(s_table[0]) - 1;

// The current values, index for index with s_table. They are filled with the defaults on first
// use, so a getter works even before settings_load(). The vector must never be resized:
// setting_str() hands out references to its elements.
std::vector<std::string> &values()
{
    static std::vector<std::string> v = [] {
        std::vector<std::string> init;
        for (size_t i = 0; i < kCount; ++i) init.emplace_back(s_table[i].default_value);
        return init;
    }();
    return v;
}

// Warnings of the latest load; each load replaces them, a failed one too.
std::vector<std::string> s_warnings;

// Exact, case-sensitive search giving the row's index, or -1 for an unknown key. `key` must not be
// null; callers that may hold a null test it first.
int find_key(const char *key)
{
    for (size_t i = 0; i < kCount; ++i)
        if (std::strcmp(s_table[i].key, key) == 0) return static_cast<int>(i);
    return -1;
}

// Lookup for the getters. An unknown key here comes from the calling code and not from a settings
// file, so it ends the process instead of returning a value that looks real.
const setting_def &require(const char *key, size_t *index)
{
    int i = key ? find_key(key) : -1;
    if (i < 0) {
        std::fprintf(stderr, "rcagent: unknown setting %s requested\n", key ? key : "(null)");
        std::abort();
    }
    *index = static_cast<size_t>(i);
    return s_table[i];
}

// Plain Levenshtein distance; keys are short, so the quadratic cost does not matter.
size_t edit_distance(const std::string &a, const std::string &b)
{
    // A single row replaces the full matrix: before pass i, row[j] is the distance between the
    // first i-1 characters of `a` and the first j of `b`. It starts with the cost of building j
    // characters from nothing.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // `diag` carries the previous pass's value for j-1, which row[j - 1] no longer holds once
        // it has been overwritten.
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            // The cheapest of removing a character, inserting one, or replacing one (free when
            // both are equal). For "AB" against "AC" the row goes 0 1 2, then 1 0 1, then 2 1 1,
            // so the distance is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Gives the table key with the fewest edits to `key`. There is no upper limit, so even a very
// different name gets a suggestion; on a tie the earlier row stays, as only a smaller distance
// replaces it.
std::string nearest_key(const std::string &key)
{
    size_t best = static_cast<size_t>(-1);
    const char *name = "";
    for (size_t i = 0; i < kCount; ++i) {
        size_t d = edit_distance(key, s_table[i].key);
        if (d < best) {
            best = d;
            name = s_table[i].key;
        }
    }
    return name;
}

// Keys that are not in the table but belong to the agent or its tests and fuzz targets.
bool is_extra_known(const std::string &key)
{
    // rfind() with position 0 can match only at the start, which makes it a prefix test. Such keys
    // raise no warning, but their values are not stored here either.
    return key == "RCAGENT_CONFIG" || key.rfind("RCAGENT_FAKE_", 0) == 0 || key.rfind("RCAGENT_FUZZ_", 0) == 0;
}

// Fifteen digits print the table's large whole limits in full: 1099511627776 stays as it is, where
// plain %g would give 1.09951e+12.
std::string fmt_range(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// Accepts an optional sign followed by digits only. The characters are checked first because
// strtol() alone would skip leading blanks and stop quietly at the x of "12x". On failure *out is
// left unchanged.
bool parse_int(const std::string &s, long *out)
{
    if (s.empty()) return false;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // A sign without digits.
    if (i == s.size()) return false;
    for (size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return false;
    // strtol() reports overflow only through errno and does not clear it on success, so an old
    // ERANGE would otherwise reject a good value.
    errno = 0;
    long v = std::strtol(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    *out = v;
    return true;
}

bool parse_number(const std::string &s, double *out)
{
    if (s.empty()) return false;
    // Only plain decimal notation: no hex, exponents, inf or nan.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) return false;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // The character test above still lets "1.2.3" or "1-2" through. strtod() stops early on these,
    // after "1.2" in the first case, so `end` falls short of the string's end and the value is
    // refused.
    if (errno == ERANGE || end != s.c_str() + s.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Looks for `v` as one whole piece of a list separated by '|'. For "on|off" and "off", the first
// pass compares characters 0 to 2, the second 3 to 6 and matches; "of" matches neither.
bool choice_ok(const char *choices, const std::string &v)
{
    std::string all = choices ? choices : "";
    size_t start = 0;
    // With <= an empty piece at the end is examined too. A null list therefore gets one pass and
    // accepts only an empty value.
    while (start <= all.size()) {
        size_t bar = all.find('|', start);
        if (bar == std::string::npos) bar = all.size();
        if (all.compare(start, bar - start, v) == 0 && bar - start == v.size()) return true;
        start = bar + 1;
    }
    return false;
}

// Limits the length, counted in bytes, and only for rows with a max above 0. An empty value passes
// even then, as it stands for "not set": in a 16..16 row 0 and 16 bytes are accepted, 15 are not.
std::string check_text(const setting_def &def, const std::string &value)
{
    const auto len = static_cast<double>(value.size());
    if (def.max > 0 && !value.empty() && (len < def.min || len > def.max)) {
        if (def.min == def.max) return fmt_range(def.min) + " characters";
        return fmt_range(def.min) + ".." + fmt_range(def.max) + " characters";
    }
    return "";
}

// The limits are doubles, so the value is compared as one; the table's largest limit,
// 1099511627776, is held exactly. An empty value is refused, as parse_int() rejects it.
std::string check_int(const setting_def &def, const std::string &value)
{
    long v = 0;
    if (!parse_int(value, &v) || static_cast<double>(v) < def.min || static_cast<double>(v) > def.max)
        return "an integer " + fmt_range(def.min) + ".." + fmt_range(def.max);
    return "";
}

std::string check_number(const setting_def &def, const std::string &value)
{
    double v = 0;
    if (!parse_number(value, &v) || v < def.min || v > def.max)
        return "a number " + fmt_range(def.min) + ".." + fmt_range(def.max);
    return "";
}

// Empty when `value` fits `def`, else what was expected ("an integer 1..65535").
std::string check_value(const setting_def &def, const std::string &value)
{
    // Control characters are refused before the kind is looked at, so this holds for every row; a
    // tab counts as one.
    for (char c : value) {
        // Where plain char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; the cast keeps UTF-8 text acceptable.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return "a single line of text without control characters";
    }
    switch (def.kind) {
    case SETTING_TEXT:
        return check_text(def, value);
    case SETTING_INT:
        return check_int(def, value);
    case SETTING_NUMBER:
        return check_number(def, value);
    case SETTING_CHOICE:
        // Unlike a path or an address, a choice has no exemption for an empty value: it is refused
        // unless the list itself has an empty piece.
        if (!choice_ok(def.choices, value)) return std::string("one of ") + def.choices;
        return "";
    case SETTING_PATH:
        // Only the first character is tested; whether the file exists is not looked at here.
        if (!value.empty() && value[0] != '/') return "an absolute path";
        return "";
    case SETTING_URL:
        // Only the scheme is tested, in lower case; host and path are taken as they come.
        if (!value.empty() && value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
            return "an http:// or https:// address";
        return "";
    }
    return "";
}

// The text goes to standard error, so for a secret row it gives the length and never the value
// itself.
std::string describe_bad(const setting_def &def, const std::string &value, const std::string &expected)
{
    std::string got;
    if (def.secret)
        got = "a hidden value of " + std::to_string(value.size()) + " characters";
    else
        got = "'" + value + "'";
    return std::string("setting ") + def.key + ": expected " + expected + ", got " + got;
}

// Working state of one load. `vals` must hold one entry per table row before the first apply().
// Errors make the load fail, warnings do not.
struct loader {
    std::vector<std::string> vals;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;

    // Later calls overwrite earlier ones, so the order in which sources are applied is their order
    // of precedence. An unknown key is only a warning; a bad value is an error and leaves what an
    // earlier source or the default had put there.
    void apply(const std::string &key, const std::string &value, const std::string &where)
    {
        int i = find_key(key.c_str());
        if (i < 0) {
            if (!is_extra_known(key))
                warnings.push_back("unknown setting " + key + " " + where + " (did you mean " + nearest_key(key) +
                                   "?)");
            return;
        }
        std::string expected = check_value(s_table[i], value);
        if (!expected.empty()) {
            errors.push_back(describe_bad(s_table[i], value, expected));
            return;
        }
        vals[static_cast<size_t>(i)] = value;
    }
};

// Carriage return is stripped as well: std::getline() cuts at the newline only, so a file with
// CRLF line ends would otherwise carry one at the end of each value.
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Letters, digits and underscore, not starting with a digit. Lower case passes here but matches no
// table key, so such a line ends as an unknown setting and not as a syntax error.
bool valid_key_name(const std::string &k)
{
    if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
    for (char c : k)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// Unquotes a value: 'single' is literal, "double" knows \" and \\. false when a quote is
// left open.
bool unquote(const std::string &raw, std::string *out)
{
    // An unquoted value is taken whole. A # inside it starts no comment: KEY=a #b gives the value
    // "a #b".
    if (raw.empty() || (raw[0] != '"' && raw[0] != '\'')) {
        *out = raw;
        return true;
    }
    char q = raw[0];
    // The size test catches a lone quote character, which would otherwise serve as its own closing
    // quote.
    if (raw.size() < 2 || raw.back() != q) return false;
    std::string inner = raw.substr(1, raw.size() - 2);
    if (q == '\'') {
        *out = inner;
        return true;
    }
    std::string r;
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) {
            // The backslash is dropped and the character after it kept without being looked at, so
            // an escaped quote does not reach the test below.
            r += inner[++i];
        } else if (inner[i] == '"') {
            // A bare double quote inside would have ended the value early, so "a"b" is refused and
            // not cut short.
            return false;
        } else {
            r += inner[i];
        }
    }
    *out = r;
    return true;
}

// Applies one file line by line, on top of what the loader already holds. A bad line is recorded
// and skipped, so one run reports all bad lines of the file. `must_exist` is set for a file named
// by RCAGENT_CONFIG.
void load_file(loader &ld, const std::string &path, bool must_exist)
{
    // The "e" asks glibc for close-on-exec, so programs started meanwhile do not inherit the open
    // file.
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (!f) {
        // Saved at once, since building the message may change errno.
        int err = errno;
        // A missing optional file is normal and passes silently, but one that is there and cannot
        // be opened is an error in either case.
        if (must_exist || err != ENOENT)
            ld.errors.push_back("setting RCAGENT_CONFIG: cannot read '" + path + "': " + os_error_text(err));
        return;
    }
    struct stat st {};
    // fstat() looks at the file already open, so the mode belongs to what is being read even if
    // the path is replaced meanwhile. Pipes and devices are left out, and a loose mode only warns.
    if (::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)))
        ld.warnings.push_back("settings file " + path +
                              " is readable by group or others; it may hold secrets (chmod 600 it)");
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    // fread() returns 0 both at the end and on an error; ferror() tells them apart. Since the
    // whole text is read before parsing, a failed read applies nothing of this file.
    bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) {
        ld.errors.push_back("setting RCAGENT_CONFIG: cannot read '" + path + "'");
        return;
    }
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Counts blank and comment lines too, so the number in a message is the line's number in
        // the file.
        ++n;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        // The first = separates, so a value may contain more of them, as in a URL with a query.
        size_t eq = t.find('=');
        // Without an = the key becomes empty and valid_key_name() refuses it; only therefore is eq
        // + 1 below a real position.
        std::string key = eq == std::string::npos ? "" : trim(t.substr(0, eq));
        std::string value;
        if (!valid_key_name(key)) {
            // The message gives the place but not the line's text, which might contain a secret.
            ld.errors.push_back(path + ":" + std::to_string(n) + ": expected KEY=value");
            continue;
        }
        if (!unquote(trim(t.substr(eq + 1)), &value)) {
            ld.errors.push_back(path + ":" + std::to_string(n) + ": " + key.append(": unterminated quote"));
            continue;
        }
        ld.apply(key, value, "in " + path);
    }
}

// The package's *.conf files, in name order.
std::vector<std::string> package_files()
{
    // Stays empty when the directory cannot be opened; the package's files are optional.
    std::vector<std::string> out;
    DIR *d = ::opendir(kPackageDir);
    if (!d) return out;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        // More than five characters rules out a file named just ".conf"; other hidden files go by
        // their leading dot.
        if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".conf") == 0)
            out.push_back(std::string(kPackageDir) + "/" + name);
    }
    ::closedir(d);
    // readdir() promises no order, and a later file overrides an earlier one, so sorting decides
    // which wins. The order is by bytes: "10-a.conf" comes before "9-a.conf".
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

const setting_def *settings_table() { return s_table; }

// Rebuilds all values from their sources and prints the errors and warnings. It returns -1 if
// there was any error, but the new values are in place even then.
int settings_load()
{
    loader ld;
    ld.vals.clear();
    // Starting from the defaults makes a repeated load forget the earlier one, together with
    // changes made by setting_set().
    for (size_t i = 0; i < kCount; ++i) ld.vals.emplace_back(s_table[i].default_value);

    const char *cfg = std::getenv("RCAGENT_CONFIG");
    if (cfg && *cfg) {
        // A file named this way replaces both the package's files and the default file; the
        // environment still applies on top.
        load_file(ld, cfg, true);
    } else {
        for (const std::string &f : package_files()) load_file(ld, f, false);
        load_file(ld, kDefaultFile, false);
    }

    // The environment wins over the file. Collect first so the table order decides the
    // order of the messages, not the order of environ.
    std::map<std::string, std::string> env;
    for (char **e = environ; e && *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        // Entries without an = or with another prefix are not the agent's; the 8 is the length of
        // "RCAGENT_".
        if (!eq || std::strncmp(*e, "RCAGENT_", 8) != 0) continue;
        // emplace() keeps the first of two entries with the same name.
        env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    for (const auto &[k, v] : env) ld.apply(k, v, "in the environment");

    for (const auto &e : ld.errors) std::fprintf(stderr, "rcagent: %s\n", e.c_str());
    for (const auto &w : ld.warnings) std::fprintf(stderr, "rcagent: warning: %s\n", w.c_str());
    // Element by element, so that references from setting_str() stay valid.
    for (size_t i = 0; i < kCount; ++i) values()[i] = std::move(ld.vals[i]);
    s_warnings = std::move(ld.warnings);
    // A rejected value does not undo the others: its row holds the last good value from an earlier
    // source, or the default.
    return ld.errors.empty() ? 0 : -1;
}

// Returns a reference to the stored string, not a copy. It stays valid, but its text changes with
// the next settings_load() or setting_set() of this key. An unknown or null key aborts.
const std::string &setting_str(const char *key)
{
    size_t i = 0;
    require(key, &i);
    return values()[i];
}

// Does not look at the row's kind, so it suits only SETTING_INT keys: text such as "on" gives 0,
// and "0.5" loses its fraction.
long setting_int(const char *key)
{
    size_t i = 0;
    require(key, &i);
    return std::strtol(values()[i].c_str(), nullptr, 10);
}

// Meant for number rows; text that does not start with a number gives 0.
double setting_number(const char *key)
{
    size_t i = 0;
    require(key, &i);
    return std::strtod(values()[i].c_str(), nullptr);
}

// Changes one value in memory under the same checks as a load. An unknown key, a null or a bad
// value gives -1 without a message or an abort, and the old value stays.
int setting_set(const char *key, const char *value)
{
    int i = key ? find_key(key) : -1;
    if (i < 0 || !value) return -1;
    if (!check_value(s_table[i], value).empty()) return -1;
    values()[static_cast<size_t>(i)] = value;
    return 0;
}

const std::vector<std::string> &settings_warnings() { return s_warnings; }

namespace {

std::string example_value(const setting_def &def)
{
    std::string v = def.default_value;
    if (v.find_first_of(" \t#;'\"\\") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

std::string expected_form(const setting_def &def)
{
    switch (def.kind) {
    case SETTING_INT:
        return "integer " + fmt_range(def.min) + ".." + fmt_range(def.max);
    case SETTING_NUMBER:
        return "number " + fmt_range(def.min) + ".." + fmt_range(def.max);
    case SETTING_CHOICE:
        return std::string("one of ") + def.choices;
    case SETTING_PATH:
        return "absolute path or empty";
    case SETTING_URL:
        return "http:// or https:// address or empty";
    case SETTING_TEXT:
        // Only the lower limit is printed, which is enough while a limited text row has min equal
        // to max, as with 16 and 16.
        if (def.max > 0) return "text of " + fmt_range(def.min) + " characters or empty";
        return "text";
    }
    return "text";
}

} // namespace

// Each key is written behind a #, so the text used unchanged as a settings file sets nothing.
std::string settings_example_text()
{
    std::ostringstream o;
    o << "# rcagent settings, read at start-up from /etc/rcagent/rcagent.conf (another file can be\n"
         "# named with the environment variable RCAGENT_CONFIG). Syntax: KEY=value, one per line,\n"
         "# optionally in single or double quotes; lines starting with # are comments. An\n"
         "# environment variable of the same name overrides the file. Every key is optional:\n"
         "# the commented lines show the built-in defaults.\n"
         "#\n"
         "# This file may hold passwords and tokens: keep it readable by its owner only\n"
         "# (chmod 600). Secret keys show no default here; set your own values.\n"
         "#\n"
         "# Generated from the settings table: cmake --build --preset default --target conf_example\n";
    for (size_t i = 0; i < kCount; ++i) {
        const setting_def &d = s_table[i];
        // The description follows a single "# ", so it must not contain a newline: the rest would
        // be read as a setting.
        o << "\n# " << d.description << "\n# (" << expected_form(d) << (d.secret ? "; secret" : "") << ")\n#"
          << d.key << "=";
        if (!d.secret) o << example_value(d);
        o << "\n";
    }
    return o.str();
}
