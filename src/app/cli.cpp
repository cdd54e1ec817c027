// The command line. --check-config loads the settings exactly as a start would and
// then checks what start-up would need, like `nginx -t`: it reports, it never acts.
#include "app/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/flight_recorder.h"
#include "devcontrol/model_describe.h"
#include "devcontrol/model_registry.h"
#include "identity/device_identity.h"
#include "platform/fsroot.h"
#include "platform/gpio_board.h"
#include "platform/http.h"
#include "platform/settings.h"

namespace {

constexpr int EXIT_USAGE = 64;  // sysexits.h EX_USAGE
constexpr int EXIT_CONFIG = 78; // EX_CONFIG, as a start with invalid settings
constexpr const char *DEFAULT_SETTINGS_FILE = "/etc/rcagent/rcagent.conf";
constexpr const char *MASTER_DIR = "/home/orangepi/car/master";
constexpr const char *DEVICE_FILE = "/home/orangepi/car/master/Deviceld.txt";

const char *settings_file()
{
    const char *cfg = std::getenv("RCAGENT_CONFIG");
    return cfg && *cfg ? cfg : DEFAULT_SETTINGS_FILE;
}

void print_usage(std::FILE *to)
{
    std::fprintf(to, "Usage: rcagent [--version | --help | --check-config | --describe-models | --record-now |\n"
                     "                --events FILE [--json]]\n"
                     "Without an option the agent starts (as the rcagent service does).\n");
}

void print_help()
{
    std::printf("rcagent %s: device agent for remote-controlled model vehicles\n\n", RCAGENT_VERSION);
    print_usage(stdout);
    std::printf("\n"
                "  --version       print the version and exit\n"
                "  --help          print this help: the options and every setting\n"
                "  --check-config  load the settings as a start would, check them and what\n"
                "                  start-up needs, print every problem with its key and exit\n"
                "                  0 when there is no error, 78 otherwise; starts nothing\n"
                "  --describe-models  print every model as its record describes it (JSON:\n"
                "                  ids, codes, outputs with their kind and valid values,\n"
                "                  inputs, the messages it takes) and exit; starts nothing\n"
                "  --record-now    ask the running agent to write a flight record of its last\n"
                "                  minute now; prints the record's path\n"
                "  --events FILE   print a flight record as a timeline (times relative to the\n"
                "                  incident); with --json as one JSON document for tools\n"
                "\n"
                "Settings are read from /usr/lib/rcagent/rcagent.conf.d/*.conf (the package's\n"
                "values) and then %s (yours; another single file is named by\n"
                "the environment variable RCAGENT_CONFIG; currently: %s). Each line is\n"
                "KEY=value; a later file and an environment variable of the same name override\n"
                "it. Secret values are\n"
                "not shown. Logs go to the journal (standard output and error) and to\n"
                "<RCAGENT_ROOT>/home/orangepi/car/master/log/log_YYYY-MM-DD.log.\n\n",
                DEFAULT_SETTINGS_FILE, settings_file());
    for (const setting_def *d = settings_table(); d->key; ++d) {
        std::printf("  %s", d->key);
        if (d->secret)
            std::printf(" (secret)");
        else
            std::printf(" (default: \"%s\")", d->default_value);
        std::printf("\n      %s\n", d->description);
    }
}

bool is_dir(const std::string &p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

int check_config()
{
    const int load_rc = settings_load(); // prints the settings' own errors and warnings
    std::vector<config_problem> found = check_environment();
    if (std::getenv("RCAGENT_CONFIG") == nullptr && !exists(DEFAULT_SETTINGS_FILE))
        found.insert(found.begin(), {false, "RCAGENT_CONFIG",
                                     std::string("no settings file at ") + DEFAULT_SETTINGS_FILE +
                                         "; only the built-in defaults and the environment apply"});
    int errors = load_rc != 0 ? 1 : 0;
    int warnings = static_cast<int>(settings_warnings().size());
    for (const config_problem &p : found) {
        std::fprintf(stderr, "rcagent: %s%s: %s\n", p.error ? "error: " : "warning: ", p.key.c_str(),
                     p.text.c_str());
        (p.error ? errors : warnings)++;
    }
    if (errors == 0) {
        std::printf("rcagent: settings %s: OK (%d warning%s)\n", settings_file(), warnings,
                    warnings == 1 ? "" : "s");
        return 0;
    }
    std::printf("rcagent: settings %s: errors found, the agent would not start as configured\n", settings_file());
    return EXIT_CONFIG;
}

std::string first_line(const std::string &path, bool *ok)
{
    std::ifstream in(path);
    std::string line;
    *ok = static_cast<bool>(in);
    if (in) std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The findings of check_environment, in the order they were made.
struct problems {
    std::vector<config_problem> out;
    void error(const char *key, const std::string &text) { out.push_back({true, key, text}); }
    void warn(const char *key, const std::string &text) { out.push_back({false, key, text}); }
};

// The log directory is created below the root when missing: the nearest existing
// directory must be writable.
void check_log_dir(problems &p)
{
    std::string master = root_path(MASTER_DIR);
    while (!exists(master) && master.rfind('/') != std::string::npos && master != "/")
        master = master.rfind('/') == 0 ? "/" : master.substr(0, master.rfind('/'));
    if (!is_dir(master) || ::access(master.c_str(), W_OK) != 0)
        p.warn("RCAGENT_ROOT", master + " is not a writable directory: the log file cannot be opened and "
                                        "its records go to the journal only");
}

void check_device_file(problems &p)
{
    const std::string device_file = root_path(DEVICE_FILE);
    bool readable = false;
    const std::string number = first_line(device_file, &readable);
    if (!readable)
        p.warn("RCAGENT_ROOT", device_file + " cannot be read: start-up waits for the device number");
    else if (number.empty())
        p.warn("RCAGENT_ROOT", device_file + " is empty: start-up falls back to its newest backup");
    else if (device_id_for_number(number.c_str()) == 0)
        p.warn("RCAGENT_ROOT", device_file + ": device number '" + number +
                                   "' names no known model; the agent starts unconfigured");
}

// The cloud's address, the logins and keys, the CA file.
void check_links(problems &p)
{
    const std::string &config_url = setting_str("RCAGENT_CONFIG_URL");
    if (config_url.empty())
        p.error("RCAGENT_CONFIG_URL", "empty: the cloud configuration (brokers, camera page) cannot be fetched");
    else if (!http_url_protected(config_url))
        p.warn("RCAGENT_CONFIG_URL",
               "plain http: anyone on the way could name the brokers (and collect the broker password) and the "
               "video helper; its broker list and downloads are " +
                   std::string(setting_str("RCAGENT_ALLOW_PLAIN_CLOUD") == "on"
                                   ? "used all the same (RCAGENT_ALLOW_PLAIN_CLOUD=on)"
                                   : "not used (RCAGENT_ALLOW_PLAIN_CLOUD=on would use them)"));
    if (setting_str("RCAGENT_BROKER_USER").empty())
        p.warn("RCAGENT_BROKER_USER", "empty: the brokers are logged in to without a user name");
    else if (setting_str("RCAGENT_BROKER_PASSWORD").empty())
        p.error("RCAGENT_BROKER_PASSWORD",
                "empty: the brokers refuse the login of user '" + setting_str("RCAGENT_BROKER_USER") + "'");
    if (setting_str("RCAGENT_ARCHIVE_PASSWORD").empty())
        p.warn("RCAGENT_ARCHIVE_PASSWORD", "empty: the video helper archive cannot be unpacked");
    if (setting_str("RCAGENT_MESSAGE_KEY").empty())
        p.warn("RCAGENT_MESSAGE_KEY", "empty: encrypted message bodies are refused");

    const std::string &ca = setting_str("RCAGENT_CA_FILE");
    if (!ca.empty() && ::access(root_path(ca).c_str(), R_OK) != 0)
        p.error("RCAGENT_CA_FILE", root_path(ca) + " cannot be read");
}

// The hardware: which back end a start would use, and its devices.
void check_hardware(problems &p)
{
    const std::string &mode = setting_str("RCAGENT_HARDWARE");
    bool board = false;
    if (mode != "sim") {
        gpio_backend be{};
        std::string why;
        // Loads the library and resolves its functions; wiringPiSetup is not called.
        if (gpio_board_load(setting_str("RCAGENT_WIRINGPI_LIB"), &be, &why) == 0)
            board = true;
        else if (mode == "board")
            p.error("RCAGENT_WIRINGPI_LIB", why + " (RCAGENT_HARDWARE=board; on a development machine use "
                                                  "RCAGENT_HARDWARE=sim)");
        else
            p.warn("RCAGENT_HARDWARE", "auto: " + why + "; a start would use the simulated board");
    }
    if (board || mode == "board") {
        const std::string i2c = root_path(setting_str("RCAGENT_I2C_DEVICE"));
        // A device that may still appear (a module loaded late) is no settings error:
        // the start-up fails and is retried, spaced out, until it is there.
        if (!exists(i2c))
            p.warn("RCAGENT_I2C_DEVICE", i2c + " does not exist: start-up fails (exit 249) and is retried until "
                                               "it appears");
        const std::string serial = root_path(setting_str("RCAGENT_SERIAL_PORT"));
        if (!exists(serial))
            p.warn("RCAGENT_SERIAL_PORT", serial + " does not exist: the serial models wait for it");
        return;
    }
    const std::string &trace = setting_str("RCAGENT_SIM_TRACE");
    if (!trace.empty()) {
        std::string dir = trace.substr(0, trace.rfind('/'));
        if (!dir.empty() && !is_dir(dir))
            p.warn("RCAGENT_SIM_TRACE", "directory " + dir + " does not exist: no pin trace is written");
    }
}

} // namespace

std::vector<config_problem> check_environment()
{
    problems p;
    const std::string &root = setting_str("RCAGENT_ROOT");
    if (!is_dir(root)) {
        p.error("RCAGENT_ROOT", "'" + root + "' is not a directory");
        return p.out; // every path below lies under it
    }
    check_log_dir(p);
    check_device_file(p);
    check_links(p);
    check_hardware(p);
    return p.out;
}

int cli_main(int argc, char **argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--events") {
        const bool json = argc == 4 && std::string(argv[3]) == "--json";
        if (argc > 4 || (argc == 4 && !json)) {
            print_usage(stderr);
            return EXIT_USAGE;
        }
        return flight_cli_events(argv[2], json);
    }
    if (argc != 2) {
        print_usage(stderr);
        return EXIT_USAGE;
    }
    const std::string opt = argv[1];
    if (opt == "--version") {
        std::printf("rcagent %s\n", RCAGENT_VERSION);
        return 0;
    }
    if (opt == "--help" || opt == "-h") {
        print_help();
        return 0;
    }
    if (opt == "--check-config") return check_config();
    if (opt == "--describe-models") {
        std::printf("%s\n", models_describe_json(model_registry()).c_str());
        return 0;
    }
    if (opt == "--events") {
        print_usage(stderr);
        return EXIT_USAGE;
    }
    if (opt == "--record-now") {
        // The socket lies under the root the agent runs with.
        static_cast<void>(settings_load());
        return flight_cli_record_now();
    }
    std::fprintf(stderr, "rcagent: unknown option '%s'\n", opt.c_str());
    print_usage(stderr);
    return EXIT_USAGE;
}
