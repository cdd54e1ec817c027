// Shared pieces of the video tests: a loopback cloud (getConfig and the helper files),
// the device number, and a PATH holding only chosen fakes.
#pragma once

#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline const char *VIDEO_TEST_NUMBER = "RC010100000042";

// Writes the device number file and runs rows 4 and 5, so that device_id_function()
// and mqtt_topic_pure_number() answer.
inline void video_test_device(const TempRoot &root, const std::string &number = VIDEO_TEST_NUMBER)
{
    root.write("/home/orangepi/car/master/Deviceld.txt", number + "\n");
    ASSERT_EQ(0, device_id_file_init());
    device_mqtt_topic_init();
}

// getConfig answers with `answer`; GET /files/<name> serves files[name]; /cut/<name>
// announces the whole file but sends only its first half and then drops the connection.
class HelperCloud {
public:
    HelperCloud()
    {
        server_.Get("/device/getConfig", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> g(mutex_);
            log_.push_back("getConfig " + req.get_param_value("deviceNo"));
            res.set_content(answer_, "application/json");
        });
        server_.Get(R"(/files/(.+))", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> g(mutex_);
            const std::string name = req.matches[1];
            log_.push_back("file " + name);
            auto it = files_.find(name);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        server_.Get(R"(/cut/(.+))", [this](const httplib::Request &req, httplib::Response &res) {
            std::string body;
            {
                std::lock_guard<std::mutex> g(mutex_);
                log_.push_back("cut " + std::string(req.matches[1]));
                body = files_[req.matches[1]];
            }
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [body](size_t offset, size_t, httplib::DataSink &sink) {
                                         if (offset > 0) return false; // drop the connection
                                         sink.write(body.data(), body.size() / 2);
                                         return true;
                                     });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        setting_set("RCAGENT_CONFIG_URL", base().c_str());
    }
    ~HelperCloud()
    {
        server_.stop();
        thread_.join();
    }
    HelperCloud(const HelperCloud &) = delete;
    HelperCloud &operator=(const HelperCloud &) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void answer(const std::string &text)
    {
        std::lock_guard<std::mutex> g(mutex_);
        answer_ = text;
    }
    void file(const std::string &name, const std::string &content)
    {
        std::lock_guard<std::mutex> g(mutex_);
        files_[name] = content;
    }
    // Requests so far ("getConfig <number>", "file <name>", "cut <name>"); cleared.
    std::vector<std::string> take_log()
    {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<std::string> out;
        out.swap(log_);
        return out;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::string answer_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> log_;
};

// PATH holding only the named programs of tests/fakes plus what the fake scripts need
// and curl (the agent's HTTP client), so that a test decides which tools exist. Restores PATH when destroyed.
class OnlyFakesPath {
public:
    explicit OnlyFakesPath(const std::vector<std::string> &programs)
    {
        old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        char tmpl[] = "/tmp/rcagent-path-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
        namespace fs = std::filesystem;
        const std::string fakes = RCAGENT_FAKES_DIR;
        std::vector<std::pair<std::string, std::string>> links;
        for (const char *f : {"fake_lib.sh", "fake_plain", "fake_desktop.sh"})
            links.emplace_back(f, fakes + "/" + f);
        for (const char *tool : {"bash", "dirname", "basename", "cat", "curl"})
            for (const char *d : {"/usr/bin/", "/bin/"})
                if (fs::exists(std::string(d) + tool)) {
                    links.emplace_back(tool, std::string(d) + tool);
                    break;
                }
        for (const std::string &p : programs) links.emplace_back(p, fakes + "/" + p);
        std::error_code ec;
        for (const auto &l : links) fs::create_symlink(l.second, dir_ + "/" + l.first, ec);
        ::setenv("PATH", dir_.c_str(), 1);
    }
    ~OnlyFakesPath()
    {
        ::setenv("PATH", old_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    OnlyFakesPath(const OnlyFakesPath &) = delete;
    OnlyFakesPath &operator=(const OnlyFakesPath &) = delete;

private:
    std::string old_, dir_;
};

// The calls of the fakes whose program name is `program`.
inline std::vector<std::vector<std::string>> calls_of(const std::string &program)
{
    std::vector<std::vector<std::string>> out;
    for (auto &c : fake_calls())
        if (!c.empty() && c[0] == program) out.push_back(c);
    return out;
}

inline bool wait_for(const std::function<bool()> &cond, int timeout_ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// MD5 by the real md5sum tool (not by the code under test).
inline std::string md5sum_of(const std::string &path)
{
    std::string out;
    proc_options opt;
    opt.output = &out;
    if (proc_run({"md5sum", path}, opt) != 0) return "";
    return out.substr(0, 32);
}

inline size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}
