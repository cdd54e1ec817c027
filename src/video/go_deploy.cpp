// Video helper deployment (see go_deploy.h).
#include "video/go_deploy.h"

#include "identity/device_fileopen.h"
#include "identity/http_config_mqtt.h"
#include "modules/logger/mylog.h"
#include "platform/fsroot.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"

// The digest-only MD5 functions: EVP would load OpenSSL's provider tables first
// (1.8 MiB more resident for the life of the process).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr const char *GO_DIR = "/home/orangepi/go_video";
constexpr const char *USER_AGENT = "libcurl-agent/1.0";
constexpr size_t HASH_CHUNK = 4096;
// Executable for everyone, writable only by the owner: the helper is started as the
// desktop user, but nobody else may replace it.
constexpr mode_t DIR_MODE = 0755;
constexpr mode_t PROGRAM_MODE = 0755;
constexpr mode_t DATA_MODE = 0644;

// Set when this start found the program present but the cloud gave no digest to check
// it against: the camera thread does not start it, whatever its mode.
module_atomic<bool> s_program_unchecked{false};

bool file_exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A string member looked up ignoring letter case; null when absent or not a string.
const char *string_member(const cJSON *obj, const char *name)
{
    const cJSON *item = cJSON_GetObjectItem(obj, name);
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : nullptr;
}

// "sudo apt-get update && sudo apt-get install -y <package>" without a shell: the
// status of the first step that failed, else 0.
int install_package(const char *package)
{
    int rc = proc_run({"sudo", "apt-get", "update"});
    if (rc != 0) return rc;
    return proc_run({"sudo", "apt-get", "install", "-y", package});
}

void ensure_tool(const char *tool, const char *package)
{
    if (proc_have_program(tool)) return;
    my_zlog_info("%s not found. Installing %s...", tool, package);
    int rc = install_package(package);
    if (rc == 0)
        my_zlog_info("%s installation completed successfully.", package);
    else
        my_zlog_error("Failed to install %s, return code: %d", package, rc);
}

// Downloads `url` beside `path`, checks the digest when one is given, and only then
// moves the file into place with `mode`. 0 or -1; `path` is untouched on failure.
int fetch_checked(const char *url, const std::string &path, const char *digest, mode_t mode)
{
    const std::string tmp = path + ".download";
    if (download_file(url, tmp.c_str()) != 0) return -1;
    if (digest) {
        char got[33];
        if (calculate_file_hash(tmp.c_str(), got) != 0 || strcasecmp(got, digest) != 0) {
            my_zlog_error("Downloaded file digest %s does not match the cloud's %s", got, digest);
            ::unlink(tmp.c_str());
            return -1;
        }
    }
    if (::chmod(tmp.c_str(), mode) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        my_zlog_error("Cannot install %s: %s", path.c_str(), os_error_text(errno));
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

void deploy_program(const char *go_url, const char *go_hash)
{
    const std::string prog = go_video_program();
    bool need = false;
    char local[33] = "";
    s_program_unchecked = false;
    if (!file_exists(prog)) {
        my_zlog_info("go_video file not found, downloading...");
        need = true;
    } else if (!go_hash) {
        // Nothing to check it against: not started, as a new download without a digest.
        // Nobody but its owner may write it (an older deployment left it at 0777); a
        // program that was never checked was never made executable and stays so.
        my_zlog_warn("goHash is missing, skipping hash check");
        s_program_unchecked = true;
        struct stat st {};
        if (::stat(prog.c_str(), &st) == 0) ::chmod(prog.c_str(), st.st_mode & PROGRAM_MODE);
        my_zlog_warn("go_video 没有云端摘要，不会启动");
    } else if (calculate_file_hash(prog.c_str(), local) != 0) {
        my_zlog_error("Failed to calculate local hash");
        need = true;
    } else if (strcasecmp(local, go_hash) == 0) {
        ::chmod(prog.c_str(), PROGRAM_MODE);
    } else {
        my_zlog_info("Hash mismatch. Local: %s, Cloud: %s. Re-downloading...", local, go_hash);
        need = true;
    }
    if (!need) return;
    if (!cloud_link_trusted(go_url)) {
        // Code fetched over a link anyone on the way can change: never run.
        my_zlog_error("视频助手下载地址不是 https，不下载、不启动 (RCAGENT_ALLOW_PLAIN_CLOUD=on 则照用): %s",
                      go_url);
        s_program_unchecked = true;
        return;
    }
    my_zlog_info("Downloading from: %s", go_url);
    if (fetch_checked(go_url, prog, go_hash, go_hash ? PROGRAM_MODE : DATA_MODE) != 0) {
        my_zlog_error("Download failed.");
        return;
    }
    my_zlog_info("Download success.");
    if (!go_hash) my_zlog_warn("go_video 没有云端摘要，不设为可执行，不会启动");
}

void deploy_archive(const char *python_url, const char *python_hash)
{
    const std::string archive = go_video_archive();
    char local[33] = "";
    if (!file_exists(archive)) {
        my_zlog_info("video_proxy.7z not found, need download.");
    } else if (!python_hash) {
        my_zlog_warn("goHash missing for 7z check");
        return;
    } else if (calculate_file_hash(archive.c_str(), local) != 0) {
        my_zlog_error("Failed to calculate 7z local hash");
    } else if (strcasecmp(local, python_hash) == 0) {
        return; // up to date: not unpacked again
    } else {
        my_zlog_info("7z Hash mismatch. Local: %s, Cloud: %s. Re-downloading...", local, python_hash);
    }
    if (!cloud_link_trusted(python_url)) {
        my_zlog_error("video_proxy.7z 下载地址不是 https，不下载 (RCAGENT_ALLOW_PLAIN_CLOUD=on 则照用): %s",
                      python_url);
        return;
    }
    my_zlog_info("Downloading 7z from: %s", python_url);
    if (fetch_checked(python_url, archive, python_hash, DATA_MODE) != 0) {
        my_zlog_error("Download 7z failed.");
        return;
    }
    my_zlog_info("Download 7z success. Preparing to extract...");
    if (!python_hash) {
        my_zlog_warn("video_proxy.7z 没有云端摘要，不解压");
        return;
    }
    const std::string &password = setting_str("RCAGENT_ARCHIVE_PASSWORD");
    if (password.empty()) {
        my_zlog_warn("RCAGENT_ARCHIVE_PASSWORD 未设置，跳过解压 video_proxy.7z");
        return;
    }
    ensure_tool("7z", "p7zip-full");
    // 7z asks for the password on its standard input when no -p is given: it never
    // shows in the process list. Arguments, not a shell line; never logged.
    std::string out;
    const std::string answer = password + "\n";
    proc_options opt;
    opt.output = &out;
    opt.merge_stderr = true;
    opt.input = &answer;
    int rc = proc_run({"7z", "x", archive, "-o" + go_video_dir(), "-y"}, opt);
    if (rc == 0)
        my_zlog_info("Extraction success.");
    else
        my_zlog_error("Extraction failed with code: %d", rc);
}

} // namespace

std::string go_video_dir() { return root_path(GO_DIR); }
std::string go_video_program() { return go_video_dir() + "/go_video"; }
std::string go_video_archive() { return go_video_dir() + "/video_proxy.7z"; }

bool go_video_startable()
{
    const std::string prog = go_video_program();
    return !s_program_unchecked && file_exists(prog) && ::access(prog.c_str(), X_OK) == 0;
}

void go_deploy_reset() { s_program_unchecked = false; }

int calculate_file_hash(const char *path, char *out)
{
    if (out) out[0] = '\0';
    if (!path || !out) return -1;
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    MD5_CTX ctx;
    if (MD5_Init(&ctx) != 1) return -1;
    unsigned char buf[HASH_CHUNK];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        if (MD5_Update(&ctx, buf, static_cast<size_t>(n)) != 1) return -1;
    }
    unsigned char md[MD5_DIGEST_LENGTH];
    const size_t len = sizeof md;
    if (MD5_Final(md, &ctx) != 1) return -1;
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 0xF];
    }
    out[size_t{2} * len] = '\0';
    return 0;
}

int download_file(const char *url, const char *path)
{
    if (!url || !path) return -1;
    std::string error;
    if (http_download(url, path, 0, &error) != 0) {
        my_zlog_error("Download failed: %s", error.c_str());
        return -1;
    }
    return 0;
}

int go_deploy_check_and_update()
{
    const std::string dir = go_video_dir();
    if (make_dirs(dir) != 0) my_zlog_error("Failed to create directory: %s", dir.c_str());
    ::chmod(dir.c_str(), DIR_MODE);

    const std::string number = device_id_function();
    if (number.empty()) {
        my_zlog_error("deviceNo is empty");
        return -1;
    }
    http_request req;
    if (device_config_url(number.c_str(), &req.url) != 0) {
        my_zlog_error("curl_easy_perform() failed: %s", "RCAGENT_CONFIG_URL is not set");
        return -1;
    }
    req.user_agent = USER_AGENT;
    http_response resp;
    if (http_perform(req, &resp) != 0) {
        my_zlog_error("curl_easy_perform() failed: %s", resp.error.c_str());
        return -1;
    }
    json_ptr root = json_parse(resp.body);
    if (!root) {
        my_zlog_error("JSON Parse Error");
        return -1;
    }
    const cJSON *data = cJSON_GetObjectItem(root.get(), "data");
    if (!cJSON_IsObject(data)) return -1;
    const cJSON *more = cJSON_GetObjectItem(data, "moreInfo");
    if (!cJSON_IsObject(more)) {
        my_zlog_warn("moreInfo is null");
        return -1;
    }
    const char *mode = string_member(more, "webrtcMode");
    if (!mode) return -1;
    set_webrtc_mode(mode);
    if (std::strcmp(mode, "go") != 0) return 0;

    if (!cloud_config_trusted()) {
        // The addresses and digests came over plain http: nothing they name is fetched,
        // and a program already here cannot be checked against them.
        my_zlog_error("配置服务地址不是 https，不下载、不启动视频助手 (RCAGENT_ALLOW_PLAIN_CLOUD=on 则照用): %s",
                      req.url.c_str());
        s_program_unchecked = true;
        return 0;
    }
    ensure_tool("pip3", "python3-pip");
    const char *go_url = string_member(more, "goUrl");
    if (!go_url) {
        my_zlog_error("goUrl is missing");
        return -1;
    }
    deploy_program(go_url, string_member(more, "goHash"));

    const char *python_url = string_member(more, "pythonUrl");
    if (!python_url || !*python_url) return 0;
    deploy_archive(python_url, string_member(more, "pythonHash"));
    return 0;
}
