// HTTP(S) requests, http and https only, made by the curl program (libcurl) in a
// process of its own: libcurl and OpenSSL's TLS set-up in the agent cost 6 MiB and
// more for its whole life. Certificate and host verification are always on;
// RCAGENT_CA_FILE may name the CA bundle to use instead of the system's. Redirects,
// when followed, go at most 5 deep; curl does not pass Authorization and Cookie
// headers on to another host.
#pragma once

#include <string>
#include <vector>

// No request waits longer than this for its answer (a longer timeout_s, or none, is
// cut to it): a stalled cloud service never holds start-up or a handler for minutes.
constexpr long HTTP_MAX_REQUEST_S = 15;

struct http_request {
    std::string url;
    std::string method = "GET";       // "GET" or "POST"
    std::vector<std::string> headers; // "Name: value"
    std::string body;                 // POST body
    std::string user_agent;           // empty = the library's default
    long connect_timeout_s = 0;       // 0 = library default
    long timeout_s = 0;               // 0 or above HTTP_MAX_REQUEST_S: HTTP_MAX_REQUEST_S
    bool follow_redirects = false;
};

struct http_response {
    long status = 0; // HTTP status code, 0 when no answer arrived
    std::string body;
    std::string error; // why the transfer failed
};

// Performs the request. 0 when an HTTP answer arrived (whatever its status), -1 when
// the transfer could not be set up or performed (then `error` says why).
[[nodiscard]] int http_perform(const http_request &req, http_response *resp);

// Scheme ("http" or "https") and host (IPv6 without brackets) of a URL these requests
// accept; false for any other.
bool http_url_split(const std::string &url, std::string *scheme, std::string *host);

// Downloads `url` to `path`: written to a temporary file in the same directory and
// renamed into place only when the transfer completed with status 200. 0 or -1.
[[nodiscard]] int http_download(const std::string &url, const std::string &path, long timeout_s = 0,
                                std::string *error = nullptr);

// True when nobody on the way can change what `url` returns or read what is sent: an
// https address, or plain http to this machine (127.0.0.0/8, ::1, "localhost").
bool http_url_protected(const std::string &url);
