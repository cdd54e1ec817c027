// dashboard: the simulator's live view of the vehicle, served on loopback to a browser.
//
//   dashboard --model 0204 --device RC020400000001 --web DIR --models FILE --agent-bin FILE
//             --broker-port N --broker-user U --broker-password-file FILE
//             [--trace FILE] [--serial FILE] [--log-dir DIR] [--inputs FILE]
//             [--broker-pid N] [--agent-pid-file FILE] [--silent-file FILE]
//             [--port N] [--port-file FILE] [--proxy-port-file FILE] [--restart-file FILE]
//   dashboard --print-models FILE --agent-bin FILE --models FILE
//
// The model's description comes from the agent itself (--agent-bin --describe-models:
// its outputs, inputs, parts and drive thresholds), with the drawing hints of --models
// laid over it (tools/dashboard/model_view.h); --print-models writes every model's
// view to FILE and ends.
//
// Follows the pin trace, the serial peer's output, the agent's log and the MQTT traffic
// of the device's topics, and pushes every line to the page as Server-Sent Events
// (GET /events). The page plays the app: POST /api/publish sends its JSON body on
// app2dev/<device> through the real broker, so the agent sees what the app would send.
//
// With --proxy-port-file the agent's broker link runs through a pass-through proxy of
// ours, so the "cut the link" fault can drop it. The faults (POST /api/fault/<name>):
//   freeze   SIGSTOP the broker (--broker-pid, started by scripts/run) for 5 s
//   cut      drop the agent's broker connections and refuse new ones for 5 s
//   silence  make the 0105 motor controller silent for 5 s (--silent-file)
//   kill     SIGTERM to the agent (its PID in --agent-pid-file, written once it started)
// Only the PIDs given on the command line are ever signalled.
//
// The agent's state, as an "agent" event: starting (its process runs, start-up not done),
// running (start-up done, it can drive), stopped (ended after its orderly shutdown) or
// gone (ended otherwise). POST /api/agent/restart, once it has ended, creates
// --restart-file: scripts/run then starts it again and writes the new PID.
//
// Flight records for the page's replay: GET /api/records lists those in the agent's log
// folder (<log-dir>/flight), GET /api/record?name=N reads one and POST /api/record reads
// an uploaded one, each through the agent's own reader (--agent-bin --events FILE --json).
//
// It also plays the parts of the vehicle the agent reads back through the simulated
// board's inputs file: a gun's shot switch that closes a moment after the gun motor
// starts, and a turret potentiometer that follows the turret motor (from the model's
// description in --models).
#define CPPHTTPLIB_THREAD_POOL_COUNT 16
#include <httplib.h>

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/model_view.h"

namespace {

constexpr int FAULT_MS = 5000;
constexpr size_t RING_EVENTS = 3000;
constexpr size_t PUBLISH_LIMIT = 64 * 1024;

std::atomic<bool> s_stop{false};

double now_ms()
{
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct options {
    std::string model, device, web, models, trace, serial, log_dir, inputs, silent_file;
    std::string user, password_file, port_file, proxy_port_file, agent_pid_file, restart_file, agent_bin;
    std::string print_models; // --print-models: write every model's view there and end
    int broker_port = 1883, port = 0;
    pid_t broker_pid = 0;
};
std::atomic<pid_t> s_agent_pid{0};
options s_opt;

// ---- JSON helpers -------------------------------------------------------------------

struct json_deleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

std::string print_json(cJSON *j)
{
    char *t = cJSON_PrintUnformatted(j);
    std::string s = t ? t : "{}";
    cJSON_free(t);
    return s;
}

json_ptr event(const char *kind, double t)
{
    json_ptr e(cJSON_CreateObject());
    cJSON_AddStringToObject(e.get(), "k", kind);
    cJSON_AddNumberToObject(e.get(), "t", std::round(t * 10) / 10);
    return e;
}

// ---- The event hub: every event in order, with a replay for pages that join late ----

std::mutex s_hub_mutex;
std::condition_variable s_hub_cv;
std::deque<std::pair<uint64_t, std::string>> s_ring;
uint64_t s_next_seq = 1;
// Last write of each output ("pwmWrite 21" -> event line), replayed first to a new page.
std::map<std::string, std::string> s_latest_outputs;

// `outputs`: output states that this event brings, for the snapshot of later pages;
// taken in with the event, so that a page sees each change in one of the two.
void publish_event(cJSON *e, const std::map<std::string, std::string> *outputs = nullptr)
{
    std::string text = print_json(e);
    {
        std::lock_guard<std::mutex> lk(s_hub_mutex);
        s_ring.emplace_back(s_next_seq++, std::move(text));
        if (s_ring.size() > RING_EVENTS) s_ring.pop_front();
        if (outputs)
            for (const auto &[k, v] : *outputs) s_latest_outputs[k] = v;
    }
    s_hub_cv.notify_all();
}

// ---- The simulated board's inputs file: lines we own replace theirs -----------------

std::mutex s_inputs_mutex;
std::map<std::string, std::string> s_owned_inputs; // "pin 12" -> "pin 12 = 0"

void write_inputs_locked()
{
    if (s_opt.inputs.empty()) return;
    std::ifstream in(s_opt.inputs);
    std::string line, text;
    while (std::getline(in, line)) {
        bool ours = false;
        for (const auto &[key, _] : s_owned_inputs)
            if (line.rfind(key + " ", 0) == 0 || line.rfind(key + "=", 0) == 0) ours = true;
        if (!ours) text += line + "\n";
    }
    for (const auto &[_, owned] : s_owned_inputs) text += owned + "\n";
    std::string tmp = s_opt.inputs + ".dash";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        if (!out) return;
    }
    // A rename gives the file a new identity, so the board sees the change at once.
    std::rename(tmp.c_str(), s_opt.inputs.c_str());
}

void set_input(const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> lk(s_inputs_mutex);
    std::string line = key + " = " + value;
    auto it = s_owned_inputs.find(key);
    if (it != s_owned_inputs.end() && it->second == line) return;
    s_owned_inputs[key] = line;
    write_inputs_locked();
}

// ---- The model's mechanics that feed back into the board ----------------------------

struct mechanics {
    // gun: shot switch input closes after_ms after the motor pin went above 0
    int gun_motor_pin = -1, shot_input = -1, shot_after_ms = 0, shot_hold_ms = 0;
    // turret: two motor pins, the converter channel of its potentiometer
    int turret_a_pin = -1, turret_b_pin = -1, turret_adc = -1;
    double turret_deg_per_s = 0, turret_deg = 0, turret_volts_full = 5.05;
};
mechanics s_mech;

// The model's view for the page (set once at start, read-only afterwards), and the
// hints file's model-independent parts.
std::string s_model_view;

std::mutex s_mech_mutex;
std::map<int, int> s_soft_duty; // software PWM duty per pin, from the trace
double s_gun_on_since = -1;     // ms; -1 = motor off
double s_shot_closed_at = -1;   // ms; -1 = switch open
bool s_shot_done = false;       // one shot per motor start

int json_int(cJSON *o, const char *key, int def)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) ? v->valueint : def;
}
double json_num(cJSON *o, const char *key, double def)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) ? v->valuedouble : def;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int load_mechanics()
{
    json_ptr m(cJSON_Parse(s_model_view.c_str()));
    cJSON *mech = cJSON_GetObjectItemCaseSensitive(m.get(), "mechanics");
    if (cJSON *gun = cJSON_GetObjectItemCaseSensitive(mech, "shot_switch")) {
        s_mech.gun_motor_pin = json_int(gun, "motor_pin", -1);
        s_mech.shot_input = json_int(gun, "input", -1);
        s_mech.shot_after_ms = json_int(gun, "after_ms", 400);
        s_mech.shot_hold_ms = json_int(gun, "hold_ms", 300);
    }
    if (cJSON *t = cJSON_GetObjectItemCaseSensitive(mech, "turret_pot")) {
        s_mech.turret_a_pin = json_int(t, "a_pin", -1);
        s_mech.turret_b_pin = json_int(t, "b_pin", -1);
        s_mech.turret_adc = json_int(t, "adc", -1);
        s_mech.turret_deg_per_s = json_num(t, "deg_per_s_at_full", 60);
        s_mech.turret_deg = json_num(t, "start_deg", 90);
        s_mech.turret_volts_full = json_num(t, "volts_at_360", 5.05);
    }
    return 0;
}

void write_turret_volts_locked()
{
    char v[32];
    std::snprintf(v, sizeof v, "%.4f", s_mech.turret_deg * s_mech.turret_volts_full / 360.0);
    set_input("adc " + std::to_string(s_mech.turret_adc), v);
}

// One step of the mechanics, every 20 ms.
void mechanics_tick(double dt_ms)
{
    std::lock_guard<std::mutex> lk(s_mech_mutex);
    const double t = now_ms();
    if (s_mech.shot_input >= 0) {
        const std::string key = "pin " + std::to_string(s_mech.shot_input);
        if (s_shot_closed_at < 0 && !s_shot_done && s_gun_on_since >= 0 &&
            t - s_gun_on_since >= s_mech.shot_after_ms) {
            s_shot_closed_at = t;
            s_shot_done = true;
            set_input(key, "0");
            json_ptr e = event("mech", t);
            cJSON_AddStringToObject(e.get(), "what", "shot switch closed");
            publish_event(e.get());
        } else if (s_shot_closed_at >= 0 && t - s_shot_closed_at >= s_mech.shot_hold_ms) {
            s_shot_closed_at = -1;
            set_input(key, "1");
            json_ptr e = event("mech", t);
            cJSON_AddStringToObject(e.get(), "what", "shot switch released");
            publish_event(e.get());
        }
    }
    if (s_mech.turret_adc >= 0) {
        auto duty = [](int pin) {
            auto it = s_soft_duty.find(pin);
            return it == s_soft_duty.end() ? 0 : it->second;
        };
        double rate = (duty(s_mech.turret_a_pin) - duty(s_mech.turret_b_pin)) / 100.0 * s_mech.turret_deg_per_s;
        if (rate != 0) {
            s_mech.turret_deg = std::fmod(s_mech.turret_deg + rate * dt_ms / 1000.0 + 360.0, 360.0);
            write_turret_volts_locked();
        }
    }
}

void note_soft_write(int pin, int duty)
{
    std::lock_guard<std::mutex> lk(s_mech_mutex);
    s_soft_duty[pin] = duty;
    if (pin == s_mech.gun_motor_pin) {
        if (duty > 0 && s_gun_on_since < 0) {
            s_gun_on_since = now_ms();
            s_shot_done = false;
        } else if (duty == 0) {
            s_gun_on_since = -1;
        }
    }
}

// Why the last start-up failed, from the agent's events (follower thread; read at its end).
std::mutex s_startup_failure_mutex;
std::string s_startup_failure;

// What the agent's log says about its life (log follower thread).
std::atomic<bool> s_said_ready{false}; // its start-up reached the runtime stage
std::atomic<bool> s_said_bye{false};   // its orderly shutdown ended

void note_agent_log_line(const std::string &line)
{
    if (line.find("app init stage: runtime") != std::string::npos) s_said_ready = true;
    if (line.find("程序关闭成功") != std::string::npos) s_said_bye = true;
}

// ---- Link quality: command -> output latency, message rate, heartbeat age ----------

constexpr double QUALITY_WINDOW_MS = 10000;
constexpr double LATENCY_MATCH_MS = 500; // a write later than this answers no command

std::mutex s_quality_mutex;
double s_pending_cmd = -1;                         // ms; a drive command not yet answered
std::deque<std::pair<double, double>> s_latencies; // (time, latency ms)
std::deque<double> s_messages;                     // arrival times of the device's messages
double s_last_heartbeat = -1;
double s_last_page_cmd = -1e9; // ms; the page's own commands are timed from their POST

// A command leaves: the page's through us (from the moment we have it), anyone else's
// as the broker passes it on.
void note_command(double t)
{
    std::lock_guard<std::mutex> lk(s_quality_mutex);
    s_last_page_cmd = t;
    if (s_pending_cmd < 0 || t - s_pending_cmd > LATENCY_MATCH_MS) s_pending_cmd = t;
}

void note_message(const std::string &topic, const std::string &payload)
{
    std::lock_guard<std::mutex> lk(s_quality_mutex);
    const double t = now_ms();
    s_messages.push_back(t);
    while (!s_messages.empty() && s_messages.front() < t - QUALITY_WINDOW_MS) s_messages.pop_front();
    json_ptr doc(cJSON_Parse(payload.c_str()));
    cJSON *head = cJSON_GetObjectItemCaseSensitive(doc.get(), "head");
    const int type = json_int(head, "message_type", -1);
    const std::string &d = s_opt.device;
    // Commands that move an output: drive (3, 6, 7) and pin (4) commands.
    if (topic == "app2dev/" + d && (type == 3 || type == 4 || type == 6 || type == 7) && s_pending_cmd < 0 &&
        t - s_last_page_cmd > 200)
        s_pending_cmd = t;
    if (topic == "dev2app/" + d && type == 1) s_last_heartbeat = t;
}

// An output write (or a serial frame) at time t on our clock answers the pending command.
void note_output(double t)
{
    std::lock_guard<std::mutex> lk(s_quality_mutex);
    if (s_pending_cmd < 0) return;
    const double latency = t - s_pending_cmd;
    if (latency > LATENCY_MATCH_MS) {
        s_pending_cmd = -1;
    } else if (latency >= 0) {
        s_latencies.emplace_back(now_ms(), latency);
        s_pending_cmd = -1;
    }
}

// Once a second: the figures of the last 10 s.
void quality_tick()
{
    json_ptr e = event("quality", now_ms());
    {
        std::lock_guard<std::mutex> lk(s_quality_mutex);
        const double t = now_ms();
        if (s_pending_cmd >= 0 && t - s_pending_cmd > LATENCY_MATCH_MS) s_pending_cmd = -1;
        while (!s_latencies.empty() && s_latencies.front().first < t - QUALITY_WINDOW_MS) s_latencies.pop_front();
        while (!s_messages.empty() && s_messages.front() < t - QUALITY_WINDOW_MS) s_messages.pop_front();
        std::vector<double> l;
        for (const auto &[_, v] : s_latencies) l.push_back(v);
        std::sort(l.begin(), l.end());
        cJSON_AddNumberToObject(e.get(), "samples", double(l.size()));
        if (!l.empty()) {
            auto pct = [&](double q) { return l[std::min(l.size() - 1, size_t(q * double(l.size())))]; };
            cJSON_AddNumberToObject(e.get(), "p50", std::round(pct(0.5) * 10) / 10);
            cJSON_AddNumberToObject(e.get(), "p99", std::round(pct(0.99) * 10) / 10);
        }
        cJSON_AddNumberToObject(e.get(), "msgs_per_s", std::round(double(s_messages.size()) / 10.0 * 10) / 10);
        if (s_last_heartbeat >= 0)
            cJSON_AddNumberToObject(e.get(), "heartbeat_age", std::round(t - s_last_heartbeat));
    }
    publish_event(e.get());
}

// ---- The agent's own events (its live stream, <log-dir>/events.jsonl) ---------------

// The latest event of each kind of state ("broker 0", "access", "program", "stop",
// "startup"), replayed to a page that joins later.
std::map<std::string, std::string> s_agent_state_events; // under s_hub_mutex

std::string state_key(const std::string &type, cJSON *ev)
{
    if (type.rfind("broker_", 0) == 0) return "broker " + std::to_string(json_int(ev, "slot", 0));
    if (type == "access_check") return "access";
    if (type == "access_verdict") return "access verdict";
    if (type == "program" || type == "program_step") return "program";
    if (type == "stop") return "stop";
    if (type == "stage" || type == "ready" || type == "startup_failed") return "startup";
    if (type == "agent_start") return "start";
    return "";
}

void handle_agent_event(const std::string &line)
{
    json_ptr ev(cJSON_Parse(line.c_str()));
    cJSON *type_j = cJSON_GetObjectItemCaseSensitive(ev.get(), "type");
    if (!cJSON_IsObject(ev.get()) || !cJSON_IsString(type_j)) return;
    const std::string type = type_j->valuestring;
    if (type == "ready") s_said_ready = true;
    // A required row's failure ends the start-up (the others are only warnings).
    if (type == "startup_failed" && cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(ev.get(), "required"))) {
        cJSON *name = cJSON_GetObjectItemCaseSensitive(ev.get(), "name");
        std::lock_guard<std::mutex> lk(s_startup_failure_mutex);
        s_startup_failure = std::string("its start-up failed at ") +
                            (cJSON_IsString(name) ? name->valuestring : "?") + " (exit code " +
                            std::to_string(json_int(ev.get(), "exit_code", 0)) + ")";
    }
    json_ptr e = event("agent_event", now_ms());
    cJSON_AddItemToObject(e.get(), "e", cJSON_Duplicate(ev.get(), true));
    const std::string key = state_key(type, ev.get());
    {
        std::lock_guard<std::mutex> lk(s_hub_mutex);
        // A new run: what the previous one said no longer holds.
        if (type == "agent_start") s_agent_state_events.clear();
        if (!key.empty()) s_agent_state_events[key] = print_json(e.get());
    }
    publish_event(e.get());
}

// ---- File followers -----------------------------------------------------------------

// Reads what was appended to a file since the last call, line by line.
class follower {
public:
    explicit follower(std::string path) : path_(std::move(path)) {}
    ~follower() { close_fd(); }
    follower(const follower &) = delete;
    follower &operator=(const follower &) = delete;

    void set_path(const std::string &p)
    {
        if (p == path_) return;
        close_fd();
        path_ = p;
        pos_ = 0;
        partial_.clear();
    }
    std::vector<std::string> poll_lines()
    {
        std::vector<std::string> out;
        if (path_.empty()) return out;
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) return out;
        }
        struct stat st {};
        if (fstat(fd_, &st) == 0 && st.st_size < pos_) { // truncated: start again
            pos_ = 0;
            partial_.clear();
        }
        char buf[65536];
        for (;;) {
            ssize_t n = pread(fd_, buf, sizeof buf, pos_);
            if (n <= 0) break;
            pos_ += n;
            partial_.append(buf, static_cast<size_t>(n));
        }
        size_t start = 0, nl;
        while ((nl = partial_.find('\n', start)) != std::string::npos) {
            out.emplace_back(partial_, start, nl - start);
            start = nl + 1;
        }
        partial_.erase(0, start);
        return out;
    }

private:
    void close_fd()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string path_;
    int fd_ = -1;
    off_t pos_ = 0;
    std::string partial_;
};

// The newest log_*.log in the agent's log folder.
std::string newest_log(const std::string &dir)
{
    std::string best;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("log_", 0) == 0 && n.size() > 8 && n.compare(n.size() - 4, 4, ".log") == 0 && n > best)
                best = n;
        }
        closedir(d);
    }
    return best.empty() ? "" : dir + "/" + best;
}

// Trace times count from the agent's start; the smallest observed (read time - trace
// time) maps them onto our clock within a polling period.
double s_trace_offset = 1e18;
double s_last_trace_us = -1;
std::map<std::string, std::string> s_trace_last; // follower thread only

void handle_trace_lines(const std::vector<std::string> &lines)
{
    if (lines.empty()) return;
    const double t_read = now_ms();
    json_ptr e = event("trace", t_read);
    cJSON *ops = cJSON_AddArrayToObject(e.get(), "ops");
    std::string last_key_val;
    int count = 0;
    for (const std::string &line : lines) {
        std::istringstream ls(line);
        double us = 0;
        std::string op;
        if (!(ls >> us >> op)) continue;
        if (us + 1e6 < s_last_trace_us) s_trace_offset = 1e18; // a new agent process
        s_last_trace_us = us;
        s_trace_offset = std::min(s_trace_offset, t_read - us / 1000.0);
        std::vector<long> args;
        long a;
        while (ls >> a) args.push_back(a);
        if (op == "softPwmWrite" && args.size() == 2) note_soft_write(int(args[0]), int(args[1]));
        if (op == "pwmWrite" || op == "softPwmWrite" || op == "digitalWrite")
            note_output(us / 1000.0 + s_trace_offset);
        // A task that rewrites the same value every half millisecond adds nothing.
        std::string kv = op;
        for (long x : args) kv += " " + std::to_string(x);
        std::string key = args.empty() ? op : op + " " + std::to_string(args[0]);
        bool is_output = op == "pwmWrite" || op == "softPwmWrite" || op == "digitalWrite";
        if (is_output) {
            auto it = s_trace_last.find(key);
            if (it != s_trace_last.end() && it->second == kv) continue;
            s_trace_last[key] = kv;
        }
        if (++count > 400) continue; // keep a burst's first writes; the cache keeps the last
        cJSON *row = cJSON_CreateArray();
        cJSON_AddItemToArray(row, cJSON_CreateNumber(std::round((us / 1000.0 + s_trace_offset) * 10) / 10));
        cJSON_AddItemToArray(row, cJSON_CreateString(op.c_str()));
        for (long x : args) cJSON_AddItemToArray(row, cJSON_CreateNumber(double(x)));
        cJSON_AddItemToArray(ops, row);
    }
    if (cJSON_GetArraySize(ops) > 0) publish_event(e.get(), &s_trace_last);
}

void follow_files()
{
    follower trace(s_opt.trace), serial(s_opt.serial), log("");
    follower events(s_opt.log_dir.empty() ? "" : s_opt.log_dir + "/events.jsonl");
    double last_log_look = -1e9, last_tick = now_ms(), last_quality = now_ms();
    while (!s_stop) {
        handle_trace_lines(trace.poll_lines());
        for (const std::string &l : serial.poll_lines()) {
            if (l.rfind("agent: ", 0) == 0) note_output(now_ms());
            json_ptr e = event("serial", now_ms());
            cJSON_AddStringToObject(e.get(), "line", l.c_str());
            publish_event(e.get());
        }
        if (!s_opt.log_dir.empty() && now_ms() - last_log_look > 1000) {
            last_log_look = now_ms();
            log.set_path(newest_log(s_opt.log_dir));
        }
        for (const std::string &l : log.poll_lines()) {
            note_agent_log_line(l);
            json_ptr e = event("log", now_ms());
            cJSON_AddStringToObject(e.get(), "line", l.c_str());
            publish_event(e.get());
        }
        for (const std::string &l : events.poll_lines()) handle_agent_event(l);
        double t = now_ms();
        if (t - last_tick >= 20) {
            mechanics_tick(t - last_tick);
            last_tick = t;
        }
        if (t - last_quality >= 1000) {
            quality_tick();
            last_quality = t;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- MQTT ---------------------------------------------------------------------------

mosquitto *s_mosq = nullptr;
std::atomic<bool> s_mqtt_up{false};

void mqtt_state_event(bool up, int rc)
{
    json_ptr e = event("link", now_ms());
    cJSON_AddBoolToObject(e.get(), "up", up);
    cJSON_AddNumberToObject(e.get(), "rc", rc);
    publish_event(e.get());
}

void on_connect(mosquitto *m, void *, int rc)
{
    s_mqtt_up = rc == 0;
    mqtt_state_event(rc == 0, rc);
    if (rc != 0) return;
    const std::string &d = s_opt.device;
    for (const std::string &t :
         {"app2dev/" + d, "ser2dev/" + d, "dev2app/" + d, d, "dev_rtinfo/" + d, "positioning/" + d})
        mosquitto_subscribe(m, nullptr, t.c_str(), 0);
}

void on_disconnect(mosquitto *, void *, int rc)
{
    s_mqtt_up = false;
    mqtt_state_event(false, rc);
}

void on_message(mosquitto *, void *, const mosquitto_message *msg)
{
    if (!msg || !msg->topic) return;
    json_ptr e = event("mqtt", now_ms());
    cJSON_AddStringToObject(e.get(), "topic", msg->topic);
    std::string payload(static_cast<const char *>(msg->payload), msg->payload ? size_t(msg->payloadlen) : 0);
    cJSON_AddStringToObject(e.get(), "payload", payload.c_str());
    publish_event(e.get());
    note_message(msg->topic, payload);
}

int mqtt_start()
{
    mosquitto_lib_init();
    std::string password = read_file(s_opt.password_file);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    s_mosq = mosquitto_new(("dashboard-" + std::to_string(getpid())).c_str(), true, nullptr);
    if (!s_mosq) return -1;
    mosquitto_username_pw_set(s_mosq, s_opt.user.c_str(), password.c_str());
    mosquitto_connect_callback_set(s_mosq, on_connect);
    mosquitto_disconnect_callback_set(s_mosq, on_disconnect);
    mosquitto_message_callback_set(s_mosq, on_message);
    mosquitto_reconnect_delay_set(s_mosq, 1, 2, false);
    mosquitto_connect_async(s_mosq, "127.0.0.1", s_opt.broker_port, 5);
    return mosquitto_loop_start(s_mosq) == MOSQ_ERR_SUCCESS ? 0 : -1;
}

// ---- The agent's broker link through a proxy of ours ---------------------------------

std::mutex s_proxy_mutex;
std::vector<int> s_proxy_fds; // both sides of every live pair
double s_cut_until = -1;      // ms; new connections are refused before it
int s_proxy_listen = -1;

void pump_pair(int a, int b)
{
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!s_stop) {
        int r = ::poll(p, 2, 500);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                done = true;
                break;
            }
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::write(p[1 - i].fd, buf + off, size_t(n - off));
                if (w <= 0) {
                    done = true;
                    break;
                }
                off += w;
            }
        }
        if (done) break;
    }
    std::lock_guard<std::mutex> lk(s_proxy_mutex);
    for (int fd : {a, b}) {
        for (auto it = s_proxy_fds.begin(); it != s_proxy_fds.end(); ++it)
            if (*it == fd) {
                s_proxy_fds.erase(it);
                break;
            }
        ::close(fd);
    }
}

int proxy_start(const std::string &port_file)
{
    s_proxy_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s_proxy_listen < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s_proxy_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(s_proxy_listen, 16) != 0 ||
        ::getsockname(s_proxy_listen, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    std::ofstream(port_file) << ntohs(addr.sin_port) << "\n";
    std::thread([] {
        while (!s_stop) {
            pollfd p{s_proxy_listen, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            int c = ::accept4(s_proxy_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            {
                std::lock_guard<std::mutex> lk(s_proxy_mutex);
                if (now_ms() < s_cut_until) {
                    ::close(c);
                    continue;
                }
            }
            int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(uint16_t(s_opt.broker_port));
            if (b < 0 || ::connect(b, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                ::close(c);
                if (b >= 0) ::close(b);
                continue;
            }
            std::lock_guard<std::mutex> lk(s_proxy_mutex);
            s_proxy_fds.push_back(c);
            s_proxy_fds.push_back(b);
            std::thread(pump_pair, c, b).detach();
        }
    }).detach();
    return 0;
}

// ---- Faults -------------------------------------------------------------------------

std::mutex s_fault_mutex;
std::map<std::string, double> s_fault_until; // name -> end time (ms)

void fault_event(const std::string &name, const std::string &state, const std::string &detail)
{
    json_ptr e = event("fault", now_ms());
    cJSON_AddStringToObject(e.get(), "name", name.c_str());
    cJSON_AddStringToObject(e.get(), "state", state.c_str());
    if (!detail.empty()) cJSON_AddStringToObject(e.get(), "detail", detail.c_str());
    publish_event(e.get());
}

void end_fault(const std::string &name)
{
    if (name == "freeze" && s_opt.broker_pid > 0) ::kill(s_opt.broker_pid, SIGCONT);
    if (name == "silence") ::unlink(s_opt.silent_file.c_str());
    fault_event(name, "off", "");
}

// Ends the timed faults whose time is up (and all of them when stopping).
void fault_tick(bool all)
{
    std::vector<std::string> ended;
    {
        std::lock_guard<std::mutex> lk(s_fault_mutex);
        for (auto it = s_fault_until.begin(); it != s_fault_until.end();) {
            if (all || now_ms() >= it->second) {
                ended.push_back(it->first);
                it = s_fault_until.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto &n : ended) end_fault(n);
}

// Starts a fault; returns an HTTP status and a message.
std::pair<int, std::string> start_fault(const std::string &name)
{
    std::lock_guard<std::mutex> lk(s_fault_mutex);
    if (s_fault_until.count(name)) return {409, name + " is already on"};
    if (name == "freeze") {
        if (s_opt.broker_pid <= 0) return {400, "no broker process to freeze"};
        if (::kill(s_opt.broker_pid, SIGSTOP) != 0) return {500, std::string("SIGSTOP: ") + strerror(errno)};
    } else if (name == "cut") {
        if (s_proxy_listen < 0) return {400, "the agent's link does not run through the dashboard"};
        std::lock_guard<std::mutex> plk(s_proxy_mutex);
        s_cut_until = now_ms() + FAULT_MS;
        for (int fd : s_proxy_fds) ::shutdown(fd, SHUT_RDWR);
    } else if (name == "silence") {
        if (s_opt.silent_file.empty()) return {400, "this model has no serial controller to silence"};
        std::ofstream(s_opt.silent_file) << "silent\n";
    } else if (name == "kill") {
        if (s_agent_pid <= 0) return {400, "no agent process"};
        if (::kill(s_agent_pid, SIGTERM) != 0) return {500, std::string("SIGTERM: ") + strerror(errno)};
        fault_event(name, "on", "SIGTERM sent to the agent");
        return {200, "SIGTERM sent"};
    } else {
        return {404, "unknown fault " + name};
    }
    s_fault_until[name] = now_ms() + FAULT_MS;
    fault_event(name, "on", "for 5 s");
    return {200, name + " for 5 s"};
}

// ---- The agent's state ---------------------------------------------------------------

std::mutex s_agent_mutex;
std::string s_agent_state = "starting"; // starting, running, stopped, gone
std::string s_agent_detail;
double s_agent_since = 0; // ms

// Under s_agent_mutex.
json_ptr agent_event_locked()
{
    json_ptr e = event("agent", now_ms());
    cJSON_AddStringToObject(e.get(), "state", s_agent_state.c_str());
    cJSON_AddNumberToObject(e.get(), "since", std::round(s_agent_since * 10) / 10);
    if (!s_agent_detail.empty()) cJSON_AddStringToObject(e.get(), "detail", s_agent_detail.c_str());
    return e;
}

void set_agent_state(const std::string &state, const std::string &detail)
{
    json_ptr e;
    {
        std::lock_guard<std::mutex> lk(s_agent_mutex);
        if (s_agent_state == state && s_agent_detail == detail) return;
        s_agent_state = state;
        s_agent_detail = detail;
        s_agent_since = now_ms();
        e = agent_event_locked();
    }
    publish_event(e.get());
}

std::string agent_state()
{
    std::lock_guard<std::mutex> lk(s_agent_mutex);
    return s_agent_state;
}

// The agent's process: a new PID in the file is a new start; a PID that has gone is
// an end, orderly when its log said so.
void agent_watch()
{
    std::string pid_text;
    double gone_at = -1;
    while (!s_stop) {
        fault_tick(false);
        if (!s_opt.agent_pid_file.empty()) {
            std::string t = read_file(s_opt.agent_pid_file);
            pid_t p = std::atoi(t.c_str());
            if (p > 0 && t != pid_text) {
                pid_text = t;
                gone_at = -1;
                s_agent_pid = p;
                set_agent_state("starting", "process " + std::to_string(p));
            }
        }
        pid_t p = s_agent_pid;
        if (p > 0 && ::kill(p, 0) != 0 && errno == ESRCH) {
            s_agent_pid = -1; // never signal a PID that may be reused now
            gone_at = now_ms();
        }
        if (p > 0 && s_said_ready && agent_state() == "starting")
            set_agent_state("running", "process " + std::to_string(p));
        // The last log lines may come a moment after the process ended.
        if (gone_at >= 0 && (s_said_bye || now_ms() - gone_at > 500)) {
            gone_at = -1;
            const bool orderly = s_said_bye;
            // Cleared here, not at the next start: its log lines may come before its PID.
            s_said_ready = false;
            s_said_bye = false;
            std::string failure;
            {
                std::lock_guard<std::mutex> lk(s_startup_failure_mutex);
                failure.swap(s_startup_failure);
            }
            if (!failure.empty())
                set_agent_state("gone", failure);
            else if (orderly)
                set_agent_state("stopped", "ended after its orderly stop");
            else
                set_agent_state("gone", "ended without its orderly stop (killed or crashed)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The simulated battery: the converter's channel voltages that give these readings
// (voltage = channel 0 x 2.5; current = (channel 1 x 2.5 - voltage) x 10).
std::pair<int, std::string> set_battery(const httplib::Request &req)
{
    if (s_opt.inputs.empty()) return {400, "no simulated board inputs file"};
    json_ptr doc(cJSON_Parse(req.body.c_str()));
    cJSON *v = cJSON_GetObjectItemCaseSensitive(doc.get(), "volts");
    cJSON *a = cJSON_GetObjectItemCaseSensitive(doc.get(), "amps");
    if (!cJSON_IsNumber(v) || !cJSON_IsNumber(a) || v->valuedouble < 0 || v->valuedouble > 12.5 ||
        a->valuedouble < 0 || a->valuedouble / 10.0 + v->valuedouble > 12.5)
        return {400, "expected {\"volts\": 0..12.5, \"amps\": 0.. (volts + amps/10 at most 12.5)}"};
    char c0[32], c1[32];
    std::snprintf(c0, sizeof c0, "%.4f", v->valuedouble / 2.5);
    std::snprintf(c1, sizeof c1, "%.4f", (a->valuedouble / 10.0 + v->valuedouble) / 2.5);
    set_input("adc 0", c0);
    set_input("adc 1", c1);
    char text[96];
    std::snprintf(text, sizeof text, "battery %.2f V, %.2f A (from the next heartbeat)", v->valuedouble,
                  a->valuedouble);
    return {200, text};
}

// ---- Flight records ------------------------------------------------------------------

constexpr size_t RECORD_LIMIT = 16 * 1024 * 1024;

std::string records_dir() { return s_opt.log_dir + "/flight"; }

std::string list_records_json()
{
    std::vector<std::pair<std::string, off_t>> found;
    if (DIR *d = opendir(records_dir().c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            struct stat st {};
            if (n.rfind("flight_", 0) == 0 && n.size() > 12 && n.compare(n.size() - 5, 5, ".rcfr") == 0 &&
                ::stat((records_dir() + "/" + n).c_str(), &st) == 0)
                found.emplace_back(n, st.st_size);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    json_ptr list(cJSON_CreateArray());
    for (const auto &[name, size] : found) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", name.c_str());
        cJSON_AddNumberToObject(o, "size", double(size));
        cJSON_AddItemToArray(list.get(), o);
    }
    return print_json(list.get());
}

// A record's name as the agent writes them: nothing that could leave the folder.
bool record_name_ok(const std::string &n)
{
    return n.rfind("flight_", 0) == 0 && n.size() > 12 && n.size() < 128 &&
           n.compare(n.size() - 5, 5, ".rcfr") == 0 &&
           n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ==
               std::string::npos &&
           n.find("..") == std::string::npos;
}

// What one run of the agent's program printed (no shell: each argument is one).
struct agent_run {
    std::string error; // the run could not be had
    bool too_slow = false;
    bool ok = false; // exited with 0
    std::string out, err;
};

agent_run run_agent(const std::vector<std::string> &args, double timeout_ms, size_t limit)
{
    agent_run r;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        r.error = std::string("pipe: ") + strerror(errno);
        return r;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        r.error = std::string("pipe: ") + strerror(errno);
        return r;
    }
    std::vector<const char *> argv{s_opt.agent_bin.c_str()};
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        r.error = std::string("fork: ") + strerror(errno);
        return r;
    }
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const double end = now_ms() + timeout_ms;
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0 && now_ms() < end && r.out.size() < limit) {
        if (::poll(p, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(p[i].fd);
                p[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
    }
    for (auto &q : p)
        if (q.fd >= 0) ::close(q.fd);
    if (open_fds > 0) ::kill(pid, SIGKILL); // too slow or too much: the agent's program only
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.too_slow = open_fds > 0;
    r.ok = !r.too_slow && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The agent's reader on one file: its JSON, or its message and a status.
std::pair<int, std::string> decode_record(const std::string &path)
{
    if (s_opt.agent_bin.empty()) return {400, "the dashboard was not given the agent's program (--agent-bin)"};
    const agent_run r = run_agent({"--events", path, "--json"}, 10000, 64 * RECORD_LIMIT);
    if (!r.error.empty()) return {500, r.error};
    if (r.too_slow) return {500, "reading the record took too long"};
    if (!r.ok) return {422, r.err.empty() ? "the record cannot be read" : r.err};
    return {200, r.out};
}

// Every model's view: the agent's description of its records with the hints over it.
// Empty (the reason printed) when the agent cannot give it.
std::string model_views()
{
    if (s_opt.agent_bin.empty()) {
        std::fprintf(stderr, "dashboard: the model description needs the agent's program (--agent-bin)\n");
        return "";
    }
    const agent_run r = run_agent({"--describe-models"}, 10000, 4 * 1024 * 1024);
    if (!r.ok) {
        std::fprintf(stderr, "dashboard: %s --describe-models failed: %s\n", s_opt.agent_bin.c_str(),
                     !r.error.empty() ? r.error.c_str()
                     : r.too_slow     ? "no answer"
                                      : r.err.c_str());
        return "";
    }
    std::string error;
    std::string views = model_views_json(r.out, read_file(s_opt.models), error);
    if (views.empty()) std::fprintf(stderr, "dashboard: %s\n", error.c_str());
    return views;
}

// The configured model's view into s_model_view; -1 (printed) when the agent has no
// such model.
int load_model_view()
{
    json_ptr all(cJSON_Parse(model_views().c_str()));
    if (!all) return -1;
    cJSON *m = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(all.get(), "models"),
                                                s_opt.model.c_str());
    if (!cJSON_IsObject(m)) {
        std::fprintf(stderr, "dashboard: the agent has no model %s\n", s_opt.model.c_str());
        return -1;
    }
    s_model_view = print_json(m);
    return 0;
}

std::pair<int, std::string> record_by_name(const std::string &name)
{
    if (!record_name_ok(name)) return {400, "not a flight record's name"};
    return decode_record(records_dir() + "/" + name);
}

// An uploaded record: kept in a private temporary file for the reader, then removed.
std::pair<int, std::string> record_upload(const std::string &body)
{
    const char *tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/dashboard-record-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return {500, std::string("temporary file: ") + strerror(errno)};
    bool ok = true;
    for (size_t off = 0; off < body.size() && ok;) {
        ssize_t w = ::write(fd, body.data() + off, body.size() - off);
        ok = w > 0;
        off += ok ? size_t(w) : 0;
    }
    ::close(fd);
    auto result = ok ? decode_record(tmpl) : std::pair<int, std::string>{500, "temporary file: write failed"};
    ::unlink(tmpl.c_str());
    return result;
}

std::pair<int, std::string> restart_agent()
{
    if (s_opt.restart_file.empty()) return {400, "the agent was not started by scripts/run"};
    const std::string state = agent_state();
    if (state != "stopped" && state != "gone") return {409, "the agent is " + state};
    std::ofstream(s_opt.restart_file) << "restart\n";
    fault_event("restart", "on", "asked scripts/run to start the agent again");
    return {200, "restart asked"};
}

// ---- HTTP ---------------------------------------------------------------------------

std::string info_json()
{
    json_ptr all(cJSON_Parse(read_file(s_opt.models).c_str()));
    json_ptr info(cJSON_CreateObject());
    cJSON_AddStringToObject(info.get(), "model", s_opt.model.c_str());
    cJSON_AddStringToObject(info.get(), "device", s_opt.device.c_str());
    cJSON_AddNumberToObject(info.get(), "now", now_ms());
    cJSON_AddBoolToObject(info.get(), "cut", s_proxy_listen >= 0);
    cJSON_AddBoolToObject(info.get(), "freeze", s_opt.broker_pid > 0);
    cJSON_AddBoolToObject(info.get(), "silence", !s_opt.silent_file.empty());
    cJSON_AddBoolToObject(info.get(), "kill", !s_opt.agent_pid_file.empty());
    cJSON_AddBoolToObject(info.get(), "restart", !s_opt.restart_file.empty());
    cJSON_AddBoolToObject(info.get(), "battery", !s_opt.inputs.empty());
    if (cJSON *m = cJSON_Parse(s_model_view.c_str())) cJSON_AddItemToObject(info.get(), "desc", m);
    cJSON *f = cJSON_GetObjectItemCaseSensitive(all.get(), "families");
    if (f) cJSON_AddItemToObject(info.get(), "families", cJSON_Duplicate(f, true));
    return print_json(info.get());
}

void serve_events(const httplib::Request &, httplib::Response &res)
{
    res.set_header("Cache-Control", "no-store");
    auto next = std::make_shared<uint64_t>(0);
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider("text/event-stream", [next, first](size_t, httplib::DataSink &sink) {
        std::string out;
        {
            std::unique_lock<std::mutex> lk(s_hub_mutex);
            if (*first) {
                *first = false;
                // The outputs as they stand, then what happened recently.
                json_ptr snap = event("snapshot", now_ms());
                cJSON *outs = cJSON_AddArrayToObject(snap.get(), "outputs");
                for (const auto &[_, v] : s_latest_outputs)
                    cJSON_AddItemToArray(outs, cJSON_CreateString(v.c_str()));
                {
                    std::lock_guard<std::mutex> alk(s_agent_mutex);
                    cJSON_AddItemToObject(snap.get(), "agent", agent_event_locked().release());
                }
                cJSON *states = cJSON_AddArrayToObject(snap.get(), "agent_events");
                for (const auto &[_, text] : s_agent_state_events)
                    cJSON_AddItemToArray(states, cJSON_Parse(text.c_str()));
                out += "data: " + print_json(snap.get()) + "\n\n";
                // Recent messages and lines, without the old pin writes the snapshot sums up.
                for (const auto &[seq, text] : s_ring)
                    if (text.find("\"k\":\"trace\"") == std::string::npos) out += "data: " + text + "\n\n";
            } else {
                s_hub_cv.wait_for(lk, std::chrono::milliseconds(1000),
                                  [&] { return s_stop || (!s_ring.empty() && s_ring.back().first >= *next); });
                for (const auto &[seq, text] : s_ring)
                    if (seq >= *next) out += "data: " + text + "\n\n";
            }
            *next = s_next_seq;
        }
        if (s_stop) {
            sink.done();
            return false;
        }
        if (out.empty()) out = ": idle\n\n";
        return sink.write(out.data(), out.size());
    });
}

void serve_publish(const httplib::Request &req, httplib::Response &res)
{
    if (req.body.size() > PUBLISH_LIMIT) {
        res.status = 413;
        return;
    }
    json_ptr doc(cJSON_Parse(req.body.c_str()));
    cJSON *head = cJSON_GetObjectItemCaseSensitive(doc.get(), "head");
    if (!cJSON_IsObject(doc.get()) || !cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(head, "message_type"))) {
        res.status = 400;
        res.set_content("expected an envelope {\"head\":{\"message_type\":N},\"body\":{...}}\n", "text/plain");
        return;
    }
    // Only the device's command topic: the page speaks as the app and nothing else.
    const std::string topic = "app2dev/" + s_opt.device;
    const int type = json_int(head, "message_type", -1);
    if (type == 3 || type == 4 || type == 6 || type == 7) note_command(now_ms());
    int rc = mosquitto_publish(s_mosq, nullptr, topic.c_str(), int(req.body.size()), req.body.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        res.status = 503;
        res.set_content(std::string(mosquitto_strerror(rc)) + "\n", "text/plain");
        return;
    }
    res.set_content("{\"ok\":true}", "application/json");
}

int usage()
{
    std::fprintf(stderr, "usage: dashboard --model CODE --device NUMBER --web DIR --models FILE --agent-bin FILE "
                         "--broker-port N --broker-user U --broker-password-file FILE [options]\n"
                         "       dashboard --print-models FILE --agent-bin FILE --models FILE\n");
    return -1;
}

int parse_args(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--model")
            s_opt.model = v;
        else if (a == "--device")
            s_opt.device = v;
        else if (a == "--web")
            s_opt.web = v;
        else if (a == "--models")
            s_opt.models = v;
        else if (a == "--trace")
            s_opt.trace = v;
        else if (a == "--serial")
            s_opt.serial = v;
        else if (a == "--log-dir")
            s_opt.log_dir = v;
        else if (a == "--inputs")
            s_opt.inputs = v;
        else if (a == "--silent-file")
            s_opt.silent_file = v;
        else if (a == "--broker-user")
            s_opt.user = v;
        else if (a == "--broker-password-file")
            s_opt.password_file = v;
        else if (a == "--port-file")
            s_opt.port_file = v;
        else if (a == "--proxy-port-file")
            s_opt.proxy_port_file = v;
        else if (a == "--broker-port")
            s_opt.broker_port = std::atoi(v.c_str());
        else if (a == "--port")
            s_opt.port = std::atoi(v.c_str());
        else if (a == "--broker-pid")
            s_opt.broker_pid = std::atoi(v.c_str());
        else if (a == "--agent-pid-file")
            s_opt.agent_pid_file = v;
        else if (a == "--restart-file")
            s_opt.restart_file = v;
        else if (a == "--agent-bin")
            s_opt.agent_bin = v;
        else if (a == "--print-models")
            s_opt.print_models = v;
        else {
            std::fprintf(stderr, "dashboard: unknown argument %s\n", a.c_str());
            return -1;
        }
    }
    if (argc % 2 == 0) return usage();
    if (!s_opt.print_models.empty()) return s_opt.models.empty() || s_opt.agent_bin.empty() ? usage() : 0;
    if (s_opt.model.empty() || s_opt.device.empty() || s_opt.web.empty() || s_opt.models.empty() ||
        s_opt.agent_bin.empty()) {
        return usage();
    }
    return 0;
}

httplib::Server *s_server = nullptr;
std::atomic<int> s_port{0};

// Only pages served from our own address may talk to us: a foreign Origin (a page the
// developer has open elsewhere posting text/plain) or a foreign Host (DNS rebinding) is
// refused before anything is read or done. Clients without an Origin (curl, scripts)
// are not browsers acting for another site.
bool request_allowed(const httplib::Request &req, httplib::Response &res)
{
    const std::string self = "127.0.0.1:" + std::to_string(s_port.load());
    const std::string host = req.get_header_value("Host");
    const bool has_origin = req.has_header("Origin");
    const std::string origin = req.get_header_value("Origin");
    if (host != self || (has_origin && origin != "http://" + self)) {
        res.status = 403;
        res.set_content(host != self ? "this dashboard answers only to the Host " + self + "\n"
                                     : "requests from other origins are refused\n",
                        "text/plain");
        return false;
    }
    // A body announced larger than any we take is refused unread (the server would
    // otherwise read it all to skip it). The page always sends a length: a body
    // without one (chunked) is refused before its first byte is read.
    if (req.has_header("Transfer-Encoding")) {
        res.status = 411;
        res.set_header("Connection", "close");
        res.set_content("a body needs a Content-Length\n", "text/plain");
        return false;
    }
    const std::string length = req.get_header_value("Content-Length");
    const size_t limit = req.path == "/api/record" ? RECORD_LIMIT : PUBLISH_LIMIT;
    if (!length.empty() && (length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos ||
                            std::strtoull(length.c_str(), nullptr, 10) > limit)) {
        res.status = 413;
        res.set_header("Connection", "close");
        res.set_content(limit == PUBLISH_LIMIT ? "the body is larger than 64 KiB\n"
                                               : "the record is larger than 16 MiB\n",
                        "text/plain");
        return false;
    }
    return true;
}

void on_signal(int) { s_stop = true; }

} // namespace

int main(int argc, char **argv)
{
    if (parse_args(argc, argv) != 0) return 2;
    if (!s_opt.print_models.empty()) {
        const std::string views = model_views();
        if (views.empty()) return 1;
        std::ofstream(s_opt.print_models) << views << "\n";
        return 0;
    }
    if (load_model_view() != 0 || load_mechanics() != 0) return 1;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (s_mech.turret_adc >= 0) {
        std::lock_guard<std::mutex> lk(s_mech_mutex);
        write_turret_volts_locked();
    }
    if (!s_opt.proxy_port_file.empty() && proxy_start(s_opt.proxy_port_file) != 0) {
        std::fprintf(stderr, "dashboard: link proxy: %s\n", strerror(errno));
        return 1;
    }
    if (mqtt_start() != 0) {
        std::fprintf(stderr, "dashboard: MQTT client did not start\n");
        return 1;
    }

    httplib::Server svr;
    s_server = &svr;
    // The limit applies before a body is read: a larger Content-Length is refused unread.
    svr.set_payload_max_length(RECORD_LIMIT);
    svr.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        return request_allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                         : httplib::Server::HandlerResponse::Handled;
    });
    svr.set_mount_point("/", s_opt.web);
    svr.Get("/api/info", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(info_json(), "application/json");
    });
    svr.Get("/events", serve_events);
    svr.Post("/api/publish", serve_publish);
    svr.Post(R"(/api/fault/(\w+))", [](const httplib::Request &req, httplib::Response &res) {
        auto [status, text] = start_fault(req.matches[1]);
        res.status = status;
        res.set_content(text + "\n", "text/plain");
    });

    svr.Get("/api/records", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(list_records_json(), "application/json");
    });
    auto send_record = [](httplib::Response &res, const std::pair<int, std::string> &r) {
        res.status = r.first;
        res.set_content(r.first == 200 ? r.second : r.second + "\n",
                        r.first == 200 ? "application/json" : "text/plain");
    };
    svr.Get("/api/record", [send_record](const httplib::Request &req, httplib::Response &res) {
        send_record(res, record_by_name(req.get_param_value("name")));
    });
    svr.Post("/api/record", [send_record](const httplib::Request &req, httplib::Response &res) {
        send_record(res, record_upload(req.body));
    });
    svr.Post("/api/battery", [](const httplib::Request &req, httplib::Response &res) {
        auto [status, text] = set_battery(req);
        res.status = status;
        res.set_content(text + "\n", "text/plain");
    });
    svr.Post("/api/agent/restart", [](const httplib::Request &, httplib::Response &res) {
        auto [status, text] = restart_agent();
        res.status = status;
        res.set_content(text + "\n", "text/plain");
    });

    std::thread files(follow_files);
    std::thread watch(agent_watch);
    std::thread stopper([&svr] {
        while (!s_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s_hub_cv.notify_all();
        svr.stop();
    });

    int port = s_opt.port > 0 ? s_opt.port : svr.bind_to_any_port("127.0.0.1");
    if (s_opt.port > 0 && !svr.bind_to_port("127.0.0.1", port)) port = -1;
    s_port = port;
    int rc = 0;
    if (port <= 0) {
        std::fprintf(stderr, "dashboard: cannot listen on 127.0.0.1\n");
        s_stop = true;
        rc = 1;
    } else {
        if (!s_opt.port_file.empty()) {
            std::string tmp = s_opt.port_file + ".tmp";
            std::ofstream(tmp) << port << "\n";
            std::rename(tmp.c_str(), s_opt.port_file.c_str());
        }
        std::printf("dashboard on http://127.0.0.1:%d/\n", port);
        std::fflush(stdout);
        svr.listen_after_bind();
    }
    s_stop = true;
    stopper.join();
    files.join();
    watch.join();
    fault_tick(true); // never leave the broker stopped
    mosquitto_loop_stop(s_mosq, true);
    mosquitto_destroy(s_mosq);
    mosquitto_lib_cleanup();
    return rc;
}
