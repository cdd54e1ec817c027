#include "e2e/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

#ifndef RCAGENT_SOURCE_DIR
#error "RCAGENT_SOURCE_DIR must name the source tree"
#endif
#ifndef RCAGENT_BINARY_DIR
#error "RCAGENT_BINARY_DIR must name the build tree"
#endif

namespace e2e {

const std::string &source_dir()
{
    static const std::string d = RCAGENT_SOURCE_DIR;
    return d;
}

const std::string &binary_dir()
{
    static const std::string d = RCAGENT_BINARY_DIR;
    return d;
}

std::vector<std::string> agent_command()
{
    const char *cmd = getenv("E2E_AGENT");
    if (!cmd || !*cmd) return {agent_binary()};
    std::vector<std::string> words;
    std::stringstream ss(cmd);
    std::string w;
    while (ss >> w) words.push_back(w);
    return words;
}

int64_t mono_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms, int poll_ms)
{
    const int64_t end = mono_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        if (cond()) return true;
        if (mono_us() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool make_dirs(const std::string &dir)
{
    std::string cur;
    std::stringstream ss(dir);
    std::string part;
    if (!dir.empty() && dir[0] == '/') cur = "/";
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += part + "/";
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool write_text(const std::string &path, const std::string &text)
{
    auto slash = path.rfind('/');
    if (slash != std::string::npos && !make_dirs(path.substr(0, slash))) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

void remove_tree(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                remove_tree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string make_temp_dir(const std::string &prefix)
{
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

int free_tcp_port(const char *addr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    sa.sin_port = 0;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        socklen_t len = sizeof sa;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0) port = ntohs(sa.sin_port);
    }
    close(fd);
    return port;
}

bool tcp_accepts(const char *addr, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    sa.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// ---------------------------------------------------------------------------------
// Child processes

std::string find_program(const std::string &name)
{
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char *path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string p = (dir.empty() ? "." : dir) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

bool child_process::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          const std::string &out_file)
{
    kill_now();
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        bool overridden = std::any_of(env.begin(), env.end(),
                                      [&](const std::string &o) { return o.substr(0, o.find('=')) == key; });
        if (!overridden) envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : envs) cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);
    std::string out = out_file.empty() ? "/dev/null" : out_file;
    // Resolve the program before fork(): the child only makes system calls.
    std::string prog = find_program(argv.at(0));
    if (prog.empty()) return false;

    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setpgid(0, 0);
        if (die_with_parent_) prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) {
            dup2(nul, 0);
            close(nul);
        }
        execve(prog.c_str(), cargv.data(), cenv.data());
        _exit(127);
    }
    setpgid(pid, pid); // also from the parent, so the group exists before we signal it
    pid_ = pid;
    exited_ = false;
    status_ = -1;
    return true;
}

bool child_process::running()
{
    if (pid_ <= 0 || exited_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        status_ = st;
        return false;
    }
    return true;
}

int child_process::wait_exit_blocking()
{
    if (pid_ <= 0) return -1;
    if (!exited_) {
        int st = 0;
        if (waitpid(pid_, &st, 0) == pid_) {
            exited_ = true;
            status_ = st;
        }
    }
    return status_;
}

bool child_process::wait_exit(int timeout_ms, int *status)
{
    bool done = wait_until([this] { return !running(); }, timeout_ms, 10);
    if (done && status) *status = status_;
    return done;
}

bool child_process::stop(int grace_ms)
{
    if (pid_ <= 0) return false;
    bool clean = true;
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(grace_ms)) {
            clean = false;
            kill_now();
            return false;
        }
    }
    ::kill(-pid_, SIGKILL); // anything the child left behind in its group
    pid_ = -1;
    return clean;
}

void child_process::kill_now()
{
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!exited_) {
        // Only while unreaped: once reaped, the number may be another process's.
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        exited_ = true;
        status_ = st;
    }
    pid_ = -1;
}

std::string current_user_name()
{
    if (passwd *pw = getpwuid(geteuid())) return pw->pw_name;
    return "root";
}

// ---------------------------------------------------------------------------------
// Broker

bool broker::start(const std::string &dir, const std::string &addr, int port, const std::string &user,
                   const std::string &password, bool tcp_nodelay)
{
    dir_ = dir;
    addr_ = addr;
    port_ = port;
    make_dirs(dir);
    std::string pw = dir + "/passwd";
    unlink(pw.c_str());
    child_process mk;
    if (!mk.start({"mosquitto_passwd", "-b", "-c", pw, user, password})) return false;
    int st = 0;
    if (!mk.wait_exit(10000, &st) || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
    chmod(pw.c_str(), 0600);
    std::string conf = "per_listener_settings false\n"
                       "allow_anonymous false\n"
                       "password_file " +
                       pw +
                       "\n"
                       "persistence false\n"
                       "log_dest file " +
                       log_path() +
                       "\n"
                       "log_type all\n"
                       "log_timestamp_format %s\n"
                       "set_tcp_nodelay " +
                       std::string(tcp_nodelay ? "true" : "false") +
                       "\n"
                       // Only has an effect when started as root: keep our own user so the
                       // broker can read files in the private temporary directory.
                       "user " +
                       current_user_name() +
                       "\n"
                       "listener " +
                       std::to_string(port) + " " + addr + "\n";
    write_text(dir + "/mosquitto.conf", conf);
    return restart();
}

bool broker::restart()
{
    proc_.kill_now();
    if (!proc_.start({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, {}, dir_ + "/stdout.log")) return false;
    return wait_until([this] { return proc_.running() && tcp_accepts(addr_.c_str(), port_); }, 10000, 20);
}

int broker::subscriptions(const std::string &topic) const
{
    std::string text = log();
    std::string needle = " 0 " + topic + "\n";
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}

// ---------------------------------------------------------------------------------
// Cloud stand-in

bool cloud::start(const std::string &dir, const std::vector<std::string> &extra)
{
    dir_ = dir;
    make_dirs(dir);
    std::string pf = dir + "/cloudsim.port";
    unlink(pf.c_str());
    std::vector<std::string> argv = {cloudsim_binary(), "--port-file", pf, "--request-log", request_log_path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc_.start(argv, {}, dir + "/cloudsim.out")) return false;
    bool up = wait_until(
        [&] {
            std::string t = read_text(pf);
            port_ = t.empty() ? 0 : std::atoi(t.c_str());
            return port_ > 0 || !proc_.running();
        },
        10000, 10);
    return up && port_ > 0 && proc_.running();
}

bool cloud::stop()
{
    bool clean = proc_.stop(2000);
    int st = proc_.raw_status();
    return clean && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// ---------------------------------------------------------------------------------
// MQTT client (the application's side)

mqtt_client::mqtt_client()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

void mqtt_client::on_connect(mosquitto *, void *self, int rc)
{
    auto *c = static_cast<mqtt_client *>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->connect_rc_ = rc;
    c->cv_.notify_all();
}

void mqtt_client::on_subscribe(mosquitto *, void *self, int mid, int, const int *)
{
    auto *c = static_cast<mqtt_client *>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->acked_.push_back(mid);
    c->cv_.notify_all();
}

void mqtt_client::on_message(mosquitto *, void *self, const mosquitto_message *m)
{
    int64_t now = mono_us();
    auto *c = static_cast<mqtt_client *>(self);
    mqtt_message msg{m->topic ? m->topic : "",
                     std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen)), now};
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->messages_.push_back(std::move(msg));
    c->cv_.notify_all();
}

bool mqtt_client::connect(const std::string &host, int port, const std::string &user, const std::string &password,
                          int timeout_ms)
{
    disconnect();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) return false;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    connect_rc_ = -1;
    if (mosquitto_connect(mosq_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return connect_rc_ >= 0; });
    return connect_rc_ == 0;
}

bool mqtt_client::subscribe(const std::string &topic, int timeout_ms)
{
    if (!mosq_) return false;
    int mid = 0;
    if (mosquitto_subscribe(mosq_, &mid, topic.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); });
}

bool mqtt_client::publish(const std::string &topic, const std::string &payload)
{
    if (!mosq_) return false;
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 0, false) ==
           MOSQ_ERR_SUCCESS;
}

std::vector<mqtt_message> mqtt_client::messages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void mqtt_client::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

bool mqtt_client::wait_for(const std::function<bool(const mqtt_message &)> &pred, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return std::any_of(messages_.begin(), messages_.end(), pred); });
}

bool mqtt_client::wait_count(const std::function<bool(const mqtt_message &)> &pred, size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return size_t(std::count_if(messages_.begin(), messages_.end(), pred)) >= n; });
}

void mqtt_client::disconnect()
{
    if (!mosq_) return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

// ---------------------------------------------------------------------------------
// The device under test

void agent::prepare(const std::string &root, const std::string &model, const std::string &version,
                    const std::string &thermal_milli, double adc0, double adc1)
{
    root_ = root;
    number_ = device_number_for(model);
    write_text(root + "/home/orangepi/car/master/Deviceld.txt", number_ + "\n");
    write_text(root + "/home/orangepi/car/master/version.conf", version + "\n");
    write_text(root + "/sys/class/thermal/thermal_zone0/temp", thermal_milli + "\n");
    char inputs[128];
    std::snprintf(inputs, sizeof inputs, "adc 0 = %.3f\nadc 1 = %.3f\n", adc0, adc1);
    write_text(inputs_path(), inputs);
    write_text(root + "/settings.conf", "");
    chmod((root + "/settings.conf").c_str(), 0600);
    make_dirs(root + "/tmp");
}

bool agent::start(const std::string &config_url, int broker_port, const std::vector<std::string> &env)
{
    // Without its own root the agent would write into this machine's real directories.
    if (root_.empty() || root_.find_first_not_of('/') == std::string::npos) {
        std::fprintf(stderr, "e2e: the agent is started without its own root (prepare first)\n");
        return false;
    }
    std::vector<std::string> e = {
        "RCAGENT_ROOT=" + root_,
        "RCAGENT_CONFIG=" + root_ + "/settings.conf",
        "RCAGENT_HARDWARE=sim",
        "RCAGENT_STARTUP_WAIT_SCALE=0",
        "RCAGENT_START_RETRY_SECONDS=0",
        "RCAGENT_SIM_TRACE=" + trace_path(),
        "RCAGENT_SIM_INPUTS=" + inputs_path(),
        "RCAGENT_CONFIG_URL=" + config_url,
        "RCAGENT_PROMPT_STORE_URL=" + config_url + "/car/audio/",
        "RCAGENT_TTS_URL=" + config_url + "/api/v1/tts",
        // The connectivity check of the Wi-Fi set-up asks the same stand-in.
        "RCAGENT_CONNECTIVITY_HOST=" + (config_url.find("://") == std::string::npos
                                            ? config_url
                                            : config_url.substr(config_url.find("://") + 3)),
        "RCAGENT_BROKER_PORT=" + std::to_string(broker_port),
        std::string("RCAGENT_BROKER_PASSWORD=") + BROKER_PASSWORD,
        std::string("RCAGENT_ARCHIVE_PASSWORD=") + ARCHIVE_PASSWORD,
        "RCAGENT_TTS_TOKEN=e2e-speech-token",
        "RCAGENT_FAKE_LOG=" + root_ + "/fake_calls.log",
        "PATH=" + fakes_dir() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
    };
    for (const auto &x : env) {
        std::string key = x.substr(0, x.find('='));
        e.erase(std::remove_if(e.begin(), e.end(),
                               [&](const std::string &y) { return y.substr(0, y.find('=')) == key; }),
                e.end());
        e.push_back(x);
    }
    return proc_.start(agent_command(), e, root_ + "/agent.out");
}

int64_t agent::trace_time(int64_t mono) const
{
    int64_t out = -1; // the last clock line: the agent that writes the trace now
    for (auto &t : trace())
        if (t.op == "clock" && t.args.size() == 1) out = mono - (t.args[0] - t.us);
    return out;
}

std::string agent::log() const
{
    std::string dir = root_ + "/home/orangepi/car/master/log";
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("log_", 0) == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto &n : names) all += read_text(dir + "/" + n);
    return all;
}

bool agent::wait_log(const std::string &text, int timeout_ms) const
{
    return wait_until([&] { return log_has(text); }, timeout_ms, 50);
}

std::vector<trace_line> agent::ops(const std::string &op, long pin) const
{
    std::vector<trace_line> out;
    for (auto &t : trace())
        if (t.op == op && (pin < 0 || (!t.args.empty() && t.args[0] == pin))) out.push_back(t);
    return out;
}

// ---------------------------------------------------------------------------------
// The usual world of one test

world::world() { dir = make_temp_dir("rcagent-e2e-"); }

world::~world()
{
    dev.process().kill_now();
    cloudsim.stop();
    for (auto &b : brokers) b.stop();
    if (!keep && !dir.empty()) remove_tree(dir);
}

bool world::start_brokers(int n, int refusing)
{
    static const char *addrs[2] = {"127.0.0.1", "127.0.0.2"};
    for (int attempt = 0; attempt < 5; attempt++) {
        broker_port = free_tcp_port(addrs[0]);
        bool ok = true;
        for (int i = 0; i < n && ok; i++)
            ok = brokers[i].start(dir + "/broker" + std::to_string(i), addrs[i], broker_port, user,
                                  i == refusing ? password + "-other" : password, broker_tcp_nodelay);
        if (ok) {
            broker_count = n;
            return true;
        }
        for (auto &b : brokers) b.stop();
    }
    return false;
}

bool world::start_cloud(const std::vector<std::string> &extra)
{
    std::vector<std::string> args;
    for (int i = 0; i < broker_count; i++) {
        args.push_back("--broker");
        args.push_back(brokers[i].addr());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return cloudsim.start(dir + "/cloud", args);
}

bool world::start_all(const std::string &model, int n_brokers, const std::vector<std::string> &env, int refusing)
{
    if (!start_brokers(n_brokers, refusing)) return false;
    if (!start_cloud()) return false;
    dev.prepare(dir + "/root", model);
    if (!dev.start(cloudsim.url(), broker_port, env)) return false;
    return wait_subscribed(0, 1, 60000);
}

bool world::wait_subscribed(int i, int count, int timeout_ms)
{
    return wait_until([&] { return brokers[i].subscriptions(dev.app2dev()) >= count || !dev.process().running(); },
                      timeout_ms, 50) &&
           dev.process().running();
}

bool world::wait_until_subscribed_to(const std::string &topic, int timeout_ms, int i)
{
    return wait_until([&] { return brokers[i].subscriptions(topic) >= 1; }, timeout_ms, 50);
}

std::unique_ptr<mqtt_client> world::app(int i)
{
    auto c = std::make_unique<mqtt_client>();
    if (!c->connect(brokers[i].addr(), broker_port, user, password)) return nullptr;
    if (!c->subscribe(dev.dev2app()) || !c->subscribe(dev.number())) return nullptr;
    return c;
}

std::string drive_message(int type, int mode, int val, const std::string &extra_body)
{
    return "{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl\":{\"type\":" + std::to_string(type) +
           ",\"mode\":" + std::to_string(mode) + ",\"val\":" + std::to_string(val) + "},\"pin_setctrl\":{}" +
           extra_body + "}}";
}

} // namespace e2e
