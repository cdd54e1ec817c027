// cloudsim: a stand-in for the cloud services the agent talks to over HTTP, for the
// simulator (scripts/run) and the end-to-end tests. Plain HTTP on loopback.
//
//   cloudsim [--host ADDR] [--port N] [--port-file FILE] [--broker HOST]...
//            [--video-url URL] [--language CODE] [--webrtc-mode MODE]
//            [--answer FILE] [--request-log FILE]
//
// --port 0 (the default) picks a free port; the port is printed on standard output
// ("cloudsim listening on http://ADDR:PORT") and, with --port-file, written to FILE
// once the server accepts connections. --answer serves FILE verbatim for getConfig
// (re-read on every request, so a test may change it while the server runs).
// --request-log appends one line "<METHOD> <path>?<query>" per request.
// SIGTERM or SIGINT ends the server.
//
// Routes live in one table (s_routes); a new service is one handler and one row.
#include <httplib.h>

#include <cjson/cJSON.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct cloudsim_config {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string port_file;
    std::vector<std::string> brokers;
    std::string video_url;    // empty: a page on this server
    std::string language = "CN";
    std::string webrtc_mode = "web";
    std::string answer_file;
    std::string request_log;
};

cloudsim_config s_config;
int s_bound_port = 0;
std::mutex s_log_mutex;

std::string json_text(cJSON *doc) {
    char *p = cJSON_PrintUnformatted(doc);
    std::string out = p ? p : "";
    cJSON_free(p);
    cJSON_Delete(doc);
    return out;
}

void reply_json(httplib::Response &res, int status, const std::string &body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// GET /device/getConfig?deviceNo=<number>: brokers, camera page and language.
void handle_get_config(const httplib::Request &req, httplib::Response &res) {
    if (!s_config.answer_file.empty()) {
        std::ifstream in(s_config.answer_file, std::ios::binary);
        if (!in) {
            reply_json(res, 500, "{\"code\":500,\"message\":\"answer file missing\"}");
            return;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        reply_json(res, 200, ss.str());
        return;
    }
    if (!req.has_param("deviceNo") || req.get_param_value("deviceNo").empty()) {
        cJSON *err = cJSON_CreateObject();
        cJSON_AddNumberToObject(err, "code", 400);
        cJSON_AddStringToObject(err, "message", "deviceNo missing");
        reply_json(res, 400, json_text(err));
        return;
    }
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddNumberToObject(doc, "code", 200);
    cJSON_AddStringToObject(doc, "message", "ok");
    cJSON *data = cJSON_AddObjectToObject(doc, "data");
    cJSON *mqtt = cJSON_AddArrayToObject(data, "mqtt");
    for (const std::string &b : s_config.brokers)
        cJSON_AddItemToArray(mqtt, cJSON_CreateString(b.c_str()));
    std::string video = s_config.video_url;
    if (video.empty())
        video = "http://" + s_config.host + ":" + std::to_string(s_bound_port) + "/camera?dev=";
    cJSON_AddStringToObject(data, "videoUrlForDevice", video.c_str());
    cJSON *more = cJSON_AddObjectToObject(data, "moreInfo");
    cJSON_AddStringToObject(more, "language", s_config.language.c_str());
    cJSON_AddStringToObject(more, "webrtcMode", s_config.webrtc_mode.c_str());
    reply_json(res, 200, json_text(doc));
}

// GET /camera?dev=<number>: the camera page the browser opens.
void handle_camera(const httplib::Request &req, httplib::Response &res) {
    std::string dev = req.has_param("dev") ? req.get_param_value("dev") : "";
    std::string safe;
    for (char c : dev)
        if (std::isalnum(static_cast<unsigned char>(c))) safe += c;
    res.set_content("<html><body>camera " + safe + "</body></html>", "text/html");
}

using handler_fn = void (*)(const httplib::Request &, httplib::Response &);

struct route {
    const char *method; // "GET" or "POST"
    const char *path;
    handler_fn handler;
};

const route s_routes[] = {
    {"GET", "/device/getConfig", handle_get_config},
    {"GET", "/camera", handle_camera},
};

void log_request(const httplib::Request &req) {
    if (s_config.request_log.empty()) return;
    std::string line = req.method + " " + req.path;
    std::string query;
    for (const auto &p : req.params) query += (query.empty() ? "" : "&") + p.first + "=" + p.second;
    if (!query.empty()) line += "?" + query;
    std::lock_guard<std::mutex> lock(s_log_mutex);
    std::ofstream out(s_config.request_log, std::ios::app);
    out << line << "\n";
}

int usage() {
    std::fprintf(stderr,
                 "usage: cloudsim [--host ADDR] [--port N] [--port-file FILE] [--broker HOST]...\n"
                 "                [--video-url URL] [--language CODE] [--webrtc-mode MODE]\n"
                 "                [--answer FILE] [--request-log FILE]\n");
    return 2;
}

int parse_args(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return usage();
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        if (a == "--host") s_config.host = v;
        else if (a == "--port") {
            char *end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            if (*end != '\0' || p < 0 || p > 65535) return usage();
            s_config.port = static_cast<int>(p);
        } else if (a == "--port-file") s_config.port_file = v;
        else if (a == "--broker") s_config.brokers.push_back(v);
        else if (a == "--video-url") s_config.video_url = v;
        else if (a == "--language") s_config.language = v;
        else if (a == "--webrtc-mode") s_config.webrtc_mode = v;
        else if (a == "--answer") s_config.answer_file = v;
        else if (a == "--request-log") s_config.request_log = v;
        else return usage();
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (parse_args(argc, argv) != 0) return 2;

    // Signals are taken by one waiting thread, which stops the server.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    httplib::Server svr;
    for (const route &r : s_routes) {
        handler_fn h = r.handler;
        auto wrapped = [h](const httplib::Request &req, httplib::Response &res) {
            log_request(req);
            h(req, res);
        };
        if (std::strcmp(r.method, "POST") == 0) svr.Post(r.path, wrapped);
        else svr.Get(r.path, wrapped);
    }
    svr.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        if (res.status == 404) log_request(req);
    });

    if (s_config.port == 0) {
        s_bound_port = svr.bind_to_any_port(s_config.host);
        if (s_bound_port <= 0) {
            std::fprintf(stderr, "cloudsim: cannot listen on %s\n", s_config.host.c_str());
            return 1;
        }
    } else {
        if (!svr.bind_to_port(s_config.host, s_config.port)) {
            std::fprintf(stderr, "cloudsim: cannot listen on %s:%d\n", s_config.host.c_str(),
                         s_config.port);
            return 1;
        }
        s_bound_port = s_config.port;
    }

    std::thread stopper([&svr, set] {
        int sig = 0;
        sigwait(&set, &sig);
        svr.stop();
    });
    stopper.detach();

    std::printf("cloudsim listening on http://%s:%d\n", s_config.host.c_str(), s_bound_port);
    std::fflush(stdout);
    if (!s_config.port_file.empty()) {
        // Written to a temporary name and renamed, so a reader never sees half a number.
        std::string tmp = s_config.port_file + ".tmp";
        {
            std::ofstream out(tmp);
            out << s_bound_port << "\n";
        }
        std::rename(tmp.c_str(), s_config.port_file.c_str());
    }
    bool ok = svr.listen_after_bind();
    return ok ? 0 : 1;
}
