// Wi-Fi operations over nmcli: see device_wifi_manager.h.
#include "network/device_wifi_manager.h"

#include "modules/logger/mylog.h"
#include "platform/fsroot.h"
#include "platform/module_state.h"
#include "platform/process.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Handlers of several brokers may refresh it at once.
struct current_ssid_t {
    char text[128] = "";
};
module_state<current_ssid_t> s_current_ssid;

// nmcli normally answers within seconds; a hung NetworkManager must not block the
// broker thread that runs the handler for ever. Joining a network waits for DHCP.
constexpr int NMCLI_TIMEOUT_MS = 60000;
constexpr int NMCLI_CONNECT_TIMEOUT_MS = 120000;

void copy_text(char *dst, size_t size, const std::string &src) { std::snprintf(dst, size, "%s", src.c_str()); }

// The file NetworkManager writes for connection `name`: its keyfile plugin writes a '/'
// of the name as '*', so the name can never leave the directory.
std::string connection_file(const std::string &name)
{
    std::string file = name;
    std::replace(file.begin(), file.end(), '/', '*');
    return root_path(std::string(NM_CONNECTIONS_DIR) + file + ".nmconnection");
}

bool has_refused_char(const char *s) { return std::strpbrk(s, "\"`$|") != nullptr; }

// Runs one nmcli step (or another short command) with its output kept out of the
// agent's own; its exit status, -1 when it cannot be run.
int run_quiet(const std::vector<std::string> &argv)
{
    std::string out;
    proc_options opt;
    opt.output = &out;
    opt.merge_stderr = true;
    opt.timeout_ms = NMCLI_TIMEOUT_MS;
    return proc_run(argv, opt);
}

} // namespace

std::string current_wifi_ssid()
{
    return s_current_ssid.with([](const current_ssid_t &c) { return std::string(c.text); });
}

std::vector<std::string> nmcli_terse_fields(const std::string &line)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            fields.back() += line[++i];
        } else if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

void get_current_wifi()
{
    std::vector<std::string> lines;
    if (proc_run_lines({"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"}, &lines, NMCLI_TIMEOUT_MS) < 0) {
        my_zlog_error("{\"error\": \"无法执行扫描命令\"}");
        return;
    }
    for (const std::string &line : lines) {
        std::vector<std::string> f = nmcli_terse_fields(line);
        if (f.size() < 2 || f[0] != "yes" || f[1].empty()) continue;
        s_current_ssid.with([&](current_ssid_t &c) { copy_text(c.text, sizeof c.text, f[1]); });
        return;
    }
}

int wifi_scan_list(wifi_scan_entry_t *entries, int max)
{
    std::vector<std::string> lines;
    if (proc_run_lines({"nmcli", "-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"}, &lines, NMCLI_TIMEOUT_MS) <
        0) {
        my_zlog_error("{\"error\": \"无法执行扫描命令\"}");
        return -1;
    }
    int count = 0;
    for (const std::string &line : lines) {
        std::vector<std::string> f = nmcli_terse_fields(line);
        if (f.size() < 2 || f[0].empty()) continue;
        const char *sig = f[1].c_str();
        char *end = nullptr;
        long v = std::strtol(sig, &end, 10);
        if (end == sig) continue; // no signal
        int strength = int(std::clamp(v, 0L, 1000L));
        std::string ssid = f[0].substr(0, sizeof entries[0].ssid - 1);
        int found = -1;
        for (int i = 0; i < count; ++i)
            if (ssid == entries[i].ssid) found = i;
        if (found >= 0) {
            entries[found].strength = std::max(entries[found].strength, strength);
        } else if (count < max) {
            copy_text(entries[count].ssid, sizeof entries[count].ssid, ssid);
            entries[count].strength = strength;
            ++count;
        }
    }
    std::stable_sort(entries, entries + count, [](const wifi_scan_entry_t &a, const wifi_scan_entry_t &b) {
        return a.strength > b.strength;
    });
    return count;
}

int orange_pi_save_wifi(const char *ssid, const char *password)
{
    if (!ssid || !password || !*ssid || !*password) {
        std::fprintf(stderr, "[ERROR] SSID或密码为空\n");
        return -1;
    }
    // The app relies on these four being refused in a saved network.
    if (has_refused_char(ssid) || has_refused_char(password)) {
        std::fprintf(stderr, "[ERROR] 检测到非法字符\n");
        return -1;
    }
    int rc = run_quiet(
        {"nmcli", "connection", "add", "type", "wifi", "con-name", ssid, "ifname", "wlan0", "ssid", ssid});
    if (rc == 0)
        rc = run_quiet({"nmcli", "connection", "modify", "id", ssid, "wifi-sec.key-mgmt", "wpa-psk",
                        "wifi-sec.psk", password});
    if (rc == 0) rc = run_quiet({"sudo", "chmod", "600", connection_file(ssid)});
    if (rc != 0) {
        my_zlog_error("[ERROR] 保存配置失败");
        return -1;
    }
    my_zlog_info("[SUCCESS] 已保存WiFi配置: %s", ssid);
    return 0;
}

int get_saved_wifi_list(wifi_saved_entry_t *entries, int max)
{
    const std::string dir = root_path(NM_CONNECTIONS_DIR);
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        my_zlog_error("无法打开NetworkManager配置目录");
        return -1;
    }
    static const std::string suffix = ".nmconnection";
    int count = 0;
    while (count < max) {
        const dirent *e = ::readdir(d.get());
        if (!e) break;
        struct stat st {};
        if (::stat((dir + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string name = e->d_name;
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            name.resize(name.size() - suffix.size());
        copy_text(entries[count].name, sizeof entries[count].name, name);
        ++count;
    }
    return count;
}

int delete_wifi_by_ssid(const char *ssid)
{
    if (!ssid || !*ssid) {
        std::fprintf(stderr, "SSID is empty.\n");
        return -1;
    }
    int rc = run_quiet({"nmcli", "connection", "delete", "id", ssid});
    if (rc != 0) my_zlog_warn("Failed to delete WiFi connection named: %s", ssid);
    return rc;
}

int wifi_connect(const std::string &ssid, const std::string &password)
{
    std::vector<std::string> argv = {"nmcli", "dev", "wifi", "connect", ssid};
    if (!password.empty()) {
        argv.push_back("password");
        argv.push_back(password);
    }
    proc_options opt;
    opt.timeout_ms = NMCLI_CONNECT_TIMEOUT_MS;
    std::string out;
    opt.output = &out; // nmcli's chatter stays out of the agent's own output
    opt.merge_stderr = true;
    return proc_run(argv, opt);
}
