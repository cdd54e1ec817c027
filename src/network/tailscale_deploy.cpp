// Remote-access VPN control: see tailscale_deploy.h.
//
// Installation: "sudo apt-get update", then "sudo apt-get install -y tailscale", each
// with its arguments and no shell. The vendor's package repository and its signing key
// are part of the board image; the agent never downloads an install script or a key.
#include "network/tailscale_deploy.h"

#include "identity/device_fileopen.h"
#include "modules/logger/mylog.h"
#include "platform/process.h"
#include "platform/settings.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Joining waits for the coordination server; a package installation takes minutes.
constexpr int TAILSCALE_TIMEOUT_MS = 120000;
constexpr int INSTALL_TIMEOUT_MS = 900000;

int run_logged(const std::vector<std::string> &argv, int timeout_ms) {
    std::string out;
    proc_options opt;
    opt.output = &out;
    opt.merge_stderr = true;
    opt.timeout_ms = timeout_ms;
    return proc_run(argv, opt);
}

// Runs a tailscale command (output joined with its errors) and logs every output line
// with `format`, the key blanked out should tailscale ever echo it.
int run_tailscale(const std::vector<std::string> &argv, const char *format, const std::string &key) {
    std::string out;
    proc_options opt;
    opt.output = &out;
    opt.merge_stderr = true;
    opt.timeout_ms = TAILSCALE_TIMEOUT_MS;
    int rc = proc_run(argv, opt);
    if (rc < 0) return rc;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        if (!key.empty())
            for (size_t k = line.find(key); k != std::string::npos; k = line.find(key, k + 3))
                line.replace(k, key.size(), "***");
        if (line.size() > 255) line.resize(255);
        my_zlog_info(format, line.c_str());
    }
    return rc;
}

int tailscale_stop() {
    my_zlog_info("tailscale_control: Stopping Tailscale...");
    int rc = run_tailscale({"sudo", "tailscale", "down"}, "tailscale output: %s", "");
    if (rc < 0) {
        my_zlog_error("tailscale_control: Failed to execute stop command");
        return -3;
    }
    if (rc != 0) {
        my_zlog_warn("tailscale_control: Failed to stop Tailscale, ret=%d", rc);
        return -3;
    }
    my_zlog_info("tailscale_control: Tailscale stopped successfully");
    return 0;
}

int tailscale_install() {
    my_zlog_info("tailscale_control: Tailscale not found. Installing...");
    int rc = run_logged({"sudo", "apt-get", "update"}, INSTALL_TIMEOUT_MS);
    if (rc == 0) rc = run_logged({"sudo", "apt-get", "install", "-y", "tailscale"}, INSTALL_TIMEOUT_MS);
    if (rc != 0) {
        my_zlog_warn("tailscale_control: Failed to install Tailscale, ret=%d", rc);
        return -4;
    }
    // The device joins only on request: the daemon must not start at boot.
    rc = run_logged({"sudo", "systemctl", "disable", "tailscaled"}, TAILSCALE_TIMEOUT_MS);
    if (rc != 0) my_zlog_warn("tailscale_control: disable tailscaled failed, ret=%d", rc);
    my_zlog_info("tailscale_control: Tailscale installed successfully");
    return 0;
}

int tailscale_start(const std::string &key) {
    if (!proc_have_program("tailscale") && tailscale_install() != 0) return -4;
    int rc = run_logged({"sudo", "systemctl", "start", "tailscaled"}, TAILSCALE_TIMEOUT_MS);
    if (rc != 0) my_zlog_warn("tailscale_control: start tailscaled service failed, ret=%d", rc);

    std::string host = setting_str("RCAGENT_VPN_HOSTNAME");
    if (host.empty()) host = device_id_function();
    my_zlog_info("tailscale_control: Starting Tailscale...");
    rc = run_tailscale({"sudo", "tailscale", "up", "--authkey", key, "--hostname", host},
                       "tailscale up output: %s", key);
    if (rc < 0) {
        my_zlog_error("tailscale_control: Failed to execute start command");
        return -5;
    }
    if (rc != 0) {
        my_zlog_warn("tailscale_control: Failed to start Tailscale, ret=%d", rc);
        return -5;
    }
    my_zlog_info("tailscale_control: Tailscale started successfully");
    return 0;
}

} // namespace

int tailscale_control(cJSON *body) {
    if (!body) {
        my_zlog_error("tailscale_control: body is NULL");
        return -1;
    }
    const cJSON *key = cJSON_GetObjectItem(body, "authkey");
    if (!cJSON_IsString(key) || !key->valuestring || !*key->valuestring) {
        my_zlog_error("tailscale_control: authkey is missing or invalid");
        return -2;
    }
    if (std::strcmp(key->valuestring, "stop") == 0) return tailscale_stop();
    return tailscale_start(key->valuestring);
}
