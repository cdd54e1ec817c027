// What strict access costs: the time from a new token's first drive command to the
// first drive write, with the access check on (build/rcagent, car 0101, real broker on
// loopback), strict (RCAGENT_ACCESS_STRICT=on) against the default.
//
//   bench_access [TRIALS]                   (default 30 per mode)
//
// Each trial takes a new token. The app sends its drive command every 50 ms (20 Hz, as
// the dashboard's joystick) until the car moves; a stand-in back end answers every 3006
// on ser2dev at once. Latency: the first command's publish (mapped onto the trace's
// clock) to the first drive write. A trial whose car does not move within 5 s counts as
// lost, not as slow.
#include "bench_common.h"

#include "platform/json.h"

#include <set>

namespace {

const char *const KEY = "benchAccessKey16"; // 16 characters: AES-128 with the key text

std::string encrypt_on(const std::string &dir)
{
    std::string hex;
    char b[3];
    for (unsigned char c : std::string(KEY)) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    e2e::write_text(dir + "/plain.txt", "{\"verify_status\":1}");
    e2e::child_process p;
    if (!p.start({"openssl", "enc", "-aes-128-ecb", "-K", hex, "-base64", "-A", "-in", dir + "/plain.txt", "-out",
                  dir + "/cipher.txt"}))
        return "";
    int st = 0;
    if (!p.wait_exit(10000, &st)) return "";
    std::string out = e2e::read_text(dir + "/cipher.txt");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

struct result {
    std::vector<double> ms;
    int lost = 0;
};

result run_mode(bool strict, int trials)
{
    e2e::world w;
    std::vector<std::string> env = {std::string("RCAGENT_MESSAGE_KEY=") + KEY};
    if (strict) env.emplace_back("RCAGENT_ACCESS_STRICT=on");
    if (!w.start_all("0101", 1, env)) bench::die("agent did not come up (see " + w.dir + ")");
    w.keep = true;
    e2e::mqtt_client app, backend;
    if (!app.connect("127.0.0.1", w.broker_port, w.user, w.password)) bench::die("app client");
    if (!backend.connect("127.0.0.1", w.broker_port, w.user, w.password) || !backend.subscribe(w.dev.number()))
        bench::die("back-end client");
    const std::string ser2dev = "ser2dev/" + w.dev.number();
    const std::string cipher = encrypt_on(w.dir);
    if (cipher.empty()) bench::die("openssl enc");
    backend.publish(ser2dev, "{\"head\":{\"message_type\":2013},\"body\":\"" + cipher + "\"}");
    if (!w.dev.wait_log("开启验证成功", 10000)) bench::die("access check not switched on");

    std::set<std::string> answered;
    auto answer_requests = [&] {
        for (const auto &m : backend.messages()) {
            json_ptr doc = json_parse(m.payload);
            const cJSON *type = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "head"), "message_type");
            if (!cJSON_IsNumber(type) || type->valueint != 3006) continue;
            const cJSON *id = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "body"), "only_id");
            if (!cJSON_IsString(id) || !answered.insert(id->valuestring).second) continue;
            backend.publish(ser2dev, std::string("{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"1\","
                                                 "\"only_id\":\"") +
                                         id->valuestring + "\"}}");
        }
    };
    result r;
    const long long later = (long long)time(nullptr) + 36000;
    for (int t = 0; t < trials; t++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700)); // the car stopped again
        const std::string token = "bench-token-" + std::to_string(strict) + "-" + std::to_string(t);
        const std::string cmd = e2e::drive_message(
            1, 1, 80, ",\"token\":\"" + token + "\",\"token_time\":\"" + std::to_string(later) + "\"");
        const size_t seen = w.dev.trace().size();
        const int64_t first = w.dev.trace_time(e2e::mono_us());
        app.publish(w.dev.app2dev(), cmd);
        int64_t next_send = e2e::mono_us() + 50000, moved = -1;
        const int64_t give_up = e2e::mono_us() + 5000000;
        while (moved < 0 && e2e::mono_us() < give_up) {
            answer_requests();
            const auto tr = w.dev.trace();
            for (size_t i = seen; i < tr.size() && moved < 0; i++)
                if (tr[i].op == "pwmWrite" && tr[i].args.size() == 2 && tr[i].args[0] == 21 && tr[i].args[1] == 68)
                    moved = tr[i].us;
            if (moved < 0 && e2e::mono_us() >= next_send) {
                app.publish(w.dev.app2dev(), cmd);
                next_send += 50000;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (moved < 0)
            r.lost++;
        else
            r.ms.push_back(double(moved - first) / 1000.0);
    }
    w.keep = false;
    return r;
}

void print(const char *name, result r, int trials)
{
    std::vector<double> v = r.ms;
    std::printf("%s: %d trials, lost %d; first command -> first drive write (ms): min %.1f, p50 %.1f, p90 %.1f, "
                "max %.1f\n",
                name, trials, r.lost, v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()),
                bench::quantile(v, 0.5), bench::quantile(v, 0.9),
                v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

} // namespace

int main(int argc, char **argv)
{
    const int trials = argc > 1 ? std::atoi(argv[1]) : 30;
    if (trials <= 0) bench::die("usage: bench_access [TRIALS]");
    std::printf("machine: %s\n", bench::machine().c_str());
    const result plain = run_mode(false, trials);
    const result strict = run_mode(true, trials);
    print("access check on, RCAGENT_ACCESS_STRICT=off", plain, trials);
    print("access check on, RCAGENT_ACCESS_STRICT=on ", strict, trials);
    return plain.lost + strict.lost ? 2 : 0;
}
