// HTTP(S) through the curl program: see http.h. Everything that may carry a credential
// (URL, headers, body) reaches curl through its standard input or a file of mode 0600,
// never its command line, which every local user can read.
#include "platform/http.h"

#include "platform/fsroot.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Answers larger than this are refused rather than held in memory (the agent's
// answers are small JSON documents; files go through http_download).
constexpr size_t kMaxBody = size_t{64} * 1024 * 1024;
// A transfer slower than 1 byte/s for this long is given up, so that a stalled peer
// cannot hold a thread for ever when no overall timeout is set.
constexpr long kStallSeconds = 60;
constexpr int kMaxRedirects = 5;
// curl ends itself at its --max-time; this only catches a curl that does not.
constexpr int kBackstopMs = 10000;

// What curl prints after the transfer (-w): status, its exit code, its error text.
constexpr const char *kWriteOut = "%{http_code} %{exitcode} %{errormsg}";

bool host_char_ok(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == ':';
}

// A temporary file of mode 0600 under the root's /tmp, removed when this goes.
class temp_file {
public:
    explicit temp_file(const std::string &tmpl_path)
    {
        std::string tmpl = tmpl_path;
        fd_.reset(::mkostemp(tmpl.data(), O_CLOEXEC)); // mode 0600
        if (fd_) path_ = tmpl;
    }
    ~temp_file()
    {
        fd_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    bool ok() const { return !path_.empty(); }
    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    int close() { return fd_.close(); }
    void release() { path_.clear(); }

private:
    std::string path_;
    unique_fd fd_;
};

bool write_all(int fd, const std::string &data)
{
    for (size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A value of curl's configuration syntax: in double quotes, backslash and quote escaped.
std::string quoted(const std::string &v)
{
    std::string out = "\"";
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The options every transfer shares: no user configuration (-q), only http and https
// (redirects too), verification on (curl's default; never -k), the stall guard.
std::vector<std::string> common_argv()
{
    std::vector<std::string> argv = {"curl",
                                     "-q",
                                     "-s",
                                     "--proto",
                                     "=http,https",
                                     "--proto-redir",
                                     "=http,https",
                                     "--speed-limit",
                                     "1",
                                     "--speed-time",
                                     std::to_string(kStallSeconds),
                                     "-w",
                                     kWriteOut,
                                     "-K",
                                     "-"};
    // An operator's file on the host, not an agent path: used as given.
    const std::string &ca = setting_str("RCAGENT_CA_FILE");
    if (!ca.empty()) argv.insert(argv.end(), {"--cacert", ca});
    return argv;
}

struct curl_result {
    long status = 0;
    int exit_code = -1;
    std::string error;
};

// Runs curl with `argv`, the configuration `config` on its standard input.
curl_result run_curl(const std::vector<std::string> &argv, const std::string &config, long timeout_s)
{
    curl_result r;
    std::string out;
    proc_options o;
    o.output = &out;
    o.input = &config;
    if (timeout_s > 0) o.timeout_ms = static_cast<int>(timeout_s * 1000) + kBackstopMs;
    const int rc = proc_run(argv, o);
    if (rc < 0) {
        r.error = "cannot run curl";
        return r;
    }
    // "<status> <exit code> <error text>"
    char *end = nullptr;
    r.status = std::strtol(out.c_str(), &end, 10);
    const char *p = end;
    r.exit_code = static_cast<int>(std::strtol(p, &end, 10));
    if (end == p) {
        r.exit_code = rc;
        r.error = "curl ended with status " + std::to_string(rc);
        return r;
    }
    while (*end == ' ') ++end;
    r.error = end;
    if (r.exit_code == 0 && rc != 0) {
        r.exit_code = rc;
        r.error = "curl ended with status " + std::to_string(rc);
    }
    if (r.exit_code != 0 && r.error.empty()) r.error = "curl failed (" + std::to_string(r.exit_code) + ")";
    return r;
}

// Under the root's /tmp, made when missing (a fresh root).
std::string tmp_template(const char *what)
{
    const std::string dir = root_path("/tmp");
    if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
    return dir + "/rcagent-http-" + what + ".XXXXXX";
}

bool read_file_capped(int fd, std::string *out, bool *too_big)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (static_cast<size_t>(st.st_size) > kMaxBody) {
        *too_big = true;
        return false;
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void set_error(std::string *error, const std::string &text)
{
    if (error) *error = text;
}

} // namespace

namespace {

// "host[:port]" or "[v6]:port" into the host (without brackets) and the port text.
bool split_authority(const std::string &authority, std::string *host, std::string *port)
{
    if (authority.find('@') != std::string::npos) return false; // no user information
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        *host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        if (!rest.empty()) *port = rest.substr(1);
        return true;
    }
    const size_t colon = authority.find(':');
    *host = authority.substr(0, colon);
    if (colon != std::string::npos) *port = authority.substr(colon + 1);
    return host->find(':') == std::string::npos;
}

} // namespace

bool http_url_split(const std::string &url, std::string *scheme, std::string *host)
{
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f) return false;
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return false;
    std::string s = url.substr(0, sep);
    if (strcasecmp(s.c_str(), "https") == 0)
        s = "https";
    else if (strcasecmp(s.c_str(), "http") == 0)
        s = "http";
    else
        return false;
    const size_t start = sep + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string h, port;
    if (!split_authority(url.substr(start, end - start), &h, &port) || h.empty()) return false;
    for (char c : h)
        if (!host_char_ok(c)) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    if (scheme) *scheme = s;
    if (host) *host = h;
    return true;
}

int http_perform(const http_request &req, http_response *resp)
{
    http_response local;
    http_response &r = resp ? *resp : local;
    r = http_response{};
    if (req.method != "GET" && req.method != "POST") {
        r.error = "unsupported method " + req.method;
        return -1;
    }
    if (!http_url_split(req.url, nullptr, nullptr)) {
        r.error = "unsupported URL '" + req.url + "' (http or https only)";
        return -1;
    }
    std::string config = "url = " + quoted(req.url) + "\n";
    for (const auto &h : req.headers) {
        if (h.find_first_of("\r\n") != std::string::npos || h.find(':') == std::string::npos) {
            r.error = "bad header";
            return -1;
        }
        config += "header = " + quoted(h) + "\n";
    }
    if (!req.user_agent.empty()) config += "user-agent = " + quoted(req.user_agent) + "\n";

    temp_file body(tmp_template("body"));
    temp_file answer(tmp_template("answer"));
    if (!answer.ok() || (req.method == "POST" && !body.ok())) {
        r.error = "cannot create a temporary file under " + root_path("/tmp") + ": " + os_error_text(errno);
        return -1;
    }
    if (req.method == "POST") {
        if (!write_all(body.fd(), req.body)) {
            r.error = "cannot write " + body.path() + ": " + os_error_text(errno);
            return -1;
        }
        config += "data-binary = " + quoted("@" + body.path()) + "\n";
    }
    const long timeout_s =
        req.timeout_s > 0 && req.timeout_s < HTTP_MAX_REQUEST_S ? req.timeout_s : HTTP_MAX_REQUEST_S;
    std::vector<std::string> argv = common_argv();
    argv.insert(argv.end(), {"-o", answer.path(), "--max-time", std::to_string(timeout_s), "--max-filesize",
                             std::to_string(kMaxBody)});
    if (req.connect_timeout_s > 0)
        argv.insert(argv.end(), {"--connect-timeout", std::to_string(req.connect_timeout_s)});
    if (req.follow_redirects) argv.insert(argv.end(), {"-L", "--max-redirs", std::to_string(kMaxRedirects)});

    const curl_result c = run_curl(argv, config, timeout_s);
    if (c.exit_code != 0) {
        r.error = c.exit_code == 63 ? "answer larger than " + std::to_string(kMaxBody) + " bytes" : c.error;
        r.status = c.status;
        return -1;
    }
    bool too_big = false;
    if (!read_file_capped(answer.fd(), &r.body, &too_big)) {
        r.error = too_big ? "answer larger than " + std::to_string(kMaxBody) + " bytes"
                          : "cannot read " + answer.path() + ": " + os_error_text(errno);
        r.body.clear();
        r.status = c.status;
        return -1;
    }
    r.status = c.status;
    return 0;
}

int http_download(const std::string &url, const std::string &path, long timeout_s, std::string *error)
{
    set_error(error, "");
    if (path.empty() || path.back() == '/') {
        set_error(error, "no file name in '" + path + "'");
        return -1;
    }
    if (!http_url_split(url, nullptr, nullptr)) {
        set_error(error, "unsupported URL '" + url + "' (http or https only)");
        return -1;
    }
    // The temporary file lives beside the target so that the final rename is atomic.
    temp_file tmp(path + ".part.XXXXXX");
    if (!tmp.ok()) {
        set_error(error, "cannot create " + path + ".part.XXXXXX: " + os_error_text(errno));
        return -1;
    }
    std::vector<std::string> argv = common_argv();
    // Error pages are not written into the file (-f).
    argv.insert(argv.end(), {"-f", "-L", "--max-redirs", std::to_string(kMaxRedirects), "-o", tmp.path()});
    if (timeout_s > 0) argv.insert(argv.end(), {"--max-time", std::to_string(timeout_s)});
    const curl_result c = run_curl(argv, "url = " + quoted(url) + "\n", timeout_s);
    if (c.exit_code != 0) {
        set_error(error, c.exit_code == 22 ? "HTTP status " + std::to_string(c.status) : c.error);
        return -1;
    }
    if (c.status != 200) {
        set_error(error, "HTTP status " + std::to_string(c.status));
        return -1;
    }
    if (::fchmod(tmp.fd(), 0644) != 0 || ::fsync(tmp.fd()) != 0 || tmp.close() != 0) {
        set_error(error, "cannot complete " + tmp.path() + ": " + os_error_text(errno));
        return -1;
    }
    if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
        set_error(error, "cannot rename " + tmp.path() + " to " + path + ": " + os_error_text(errno));
        return -1;
    }
    tmp.release();
    // Make the rename itself durable.
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (dir.empty()) dir = "/";
    unique_fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.get());
    return 0;
}

bool http_url_protected(const std::string &url)
{
    std::string scheme, h;
    if (!http_url_split(url, &scheme, &h)) return false;
    if (scheme == "https") return true;
    if (strcasecmp(h.c_str(), "localhost") == 0) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}
