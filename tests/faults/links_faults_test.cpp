// Links that heal: a broker that is gone for 100 s, a cloud configuration that fails
// for 20 s, a frozen broker or a route that holds the data for 30 s, a 256 MB message
// and a flood of log lines. Car 0101 throughout, timed from the agent's own clocks
// (pin trace, log time stamps).
#include "faults/fault_fixture.h"

#include "platform/http.h"

#include <dirent.h>

#include <ctime>
#include <fstream>

namespace faults {
namespace {

using e2e::mono_us;
using e2e::wait_until;

// Publishes the car's live drive command every 200 ms until its output write shows in
// the trace after `from_us` (trace clock); the trace time of that write, or -1 after
// `timeout_ms`.
int64_t drive_until_it_moves(e2e::world &w, int64_t from_us, int timeout_ms)
{
    const model_case &m = car0101();
    int64_t seen = -1;
    std::unique_ptr<e2e::mqtt_client> app;
    wait_until(
        [&] {
            if (!app) app = w.app();
            if (app) app->publish(w.dev.app2dev(), e2e::drive_message(m.type, m.mode, m.live_val));
            for (auto &tl : w.dev.ops("pwmWrite", m.drive_pin))
                if (tl.us > from_us && tl.args.size() >= 2 && tl.args[1] == m.live_out) {
                    seen = tl.us;
                    return true;
                }
            return false;
        },
        timeout_ms, 200);
    return seen;
}

// Wall-clock time (ms since the epoch) of the first log line holding `text` at or after
// the wall-clock time `after_ms`, from the line's own time stamp; -1 when there is none.
int64_t log_line_time_ms(const std::string &log, const std::string &text, int64_t after_ms)
{
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) {
        const size_t start = log.rfind('\n', p) == std::string::npos ? 0 : log.rfind('\n', p) + 1;
        tm t{};
        int ms = 0;
        if (std::sscanf(log.c_str() + start, "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                        &t.tm_min, &t.tm_sec, &ms) != 7)
            continue;
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        t.tm_isdst = -1;
        const int64_t at = int64_t(mktime(&t)) * 1000 + ms;
        if (at >= after_ms) return at;
    }
    return -1;
}

int64_t wall_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class LinkFaults : public FaultTest {};

// A broker outage of 100 s: the agent keeps trying (no permanent failure) and drives
// again within 15 s of the broker's return.
TEST_F(LinkFaults, BrokerDown100sThenBackDrivesWithin15s)
{
    ASSERT_TRUE(w.start_all("0101")) << w.where();
    w.brokers[0].kill();
    std::this_thread::sleep_for(std::chrono::seconds(100));
    ASSERT_TRUE(w.brokers[0].restart());
    const int64_t back = w.dev.trace_time(mono_us());
    ASSERT_GE(back, 0);
    const int64_t moved = drive_until_it_moves(w, back, 60000);
    ASSERT_GT(moved, 0) << "no drive after the broker came back";
    EXPECT_LE(moved - back, 15000 * MS) << "drove " << (moved - back) / 1000 << " ms after the broker's return";
    // The reconnection's line follows any refusal's, and the log thread writes in
    // order: once it is there, a mark would be too.
    const auto connections = [&] {
        const std::string log = w.dev.log();
        size_t n = 0;
        for (size_t at = log.find("MQTT已连接"); at != std::string::npos; at = log.find("MQTT已连接", at + 1)) n++;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return connections() >= 2; }, 10000)) << w.dev.log();
    EXPECT_FALSE(w.dev.log_has("标记为永久失败"));
}

// getConfig answers with an error for the first 20 s: start-up goes on with the
// defaults (no broker), the configuration is asked for again and the agent connects
// to the broker it names within 90 s of its start.
TEST_F(LinkFaults, ConfigFailing20sThenAnsweringConnectsWithin90s)
{
    ASSERT_TRUE(w.start_brokers(1));
    const std::string answer = w.dir + "/config-answer.json";
    ASSERT_TRUE(w.start_cloud({"--answer", answer})); // missing file: an error answer (500)
    w.dev.prepare(w.dir + "/root", "0101");
    const int64_t started = mono_us();
    ASSERT_TRUE(w.dev.start(w.cloudsim.url(), w.broker_port));
    // The application listens from the start: it must hear the switch query below.
    auto app = w.app();
    ASSERT_TRUE(app);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    EXPECT_FALSE(w.brokers[0].subscriptions(w.dev.app2dev())) << "connected without a configuration";
    // The start-up waits up to 15 s for a broker before its own switch query; a slow
    // start-up may still be inside that wait, and a configuration arriving then would
    // be sent by the start-up, not the late path this case is about.
    ASSERT_TRUE(w.dev.wait_log("MQTT未就绪，跳过首次验证开关查询(3013)", 60000)) << w.dev.log();
    ASSERT_TRUE(e2e::write_text(answer + ".tmp", R"({"code":200,"message":"ok","data":{"mqtt":["127.0.0.1"],)"
                                                 R"("videoUrlForDevice":"http://127.0.0.1:1/camera?dev=",)"
                                                 R"("moreInfo":{"language":"CN","webrtcMode":"web"}}})"));
    ASSERT_EQ(0, rename((answer + ".tmp").c_str(), answer.c_str()));
    ASSERT_TRUE(w.wait_subscribed(0, 1, 90000 - int((mono_us() - started) / 1000))) << w.dev.log();
    EXPECT_LE(mono_us() - started, 90000 * MS);
    // Logged before the connection, written by the log thread maybe after it.
    EXPECT_TRUE(w.dev.wait_log("云端配置未取得，暂用默认配置，后台继续请求", 5000)) << w.dev.log();
    EXPECT_TRUE(w.dev.wait_log("云端配置已取得: 1 个 MQTT 服务器", 5000)) << w.dev.log();
    EXPECT_GT(drive_until_it_moves(w, 0, 20000), 0);
    // The access-check switch query skipped at start-up (no broker then) goes out now.
    EXPECT_TRUE(app->wait_for(
        [](const e2e::mqtt_message &m) { return m.payload.find("\"message_type\":3013") != std::string::npos; },
        30000))
        << "no 3013 query after the late configuration";
    // Logged by the log thread: the line may follow the query on the wire.
    EXPECT_TRUE(w.dev.wait_log("MQTT已就绪，补发验证开关查询(3013)", 5000)) << w.dev.log();
}

// The broker stops answering for 30 s, frozen or behind a route that holds the data:
// the agent notices the dead link within 15 s and drives again once it is back.
struct freeze_case {
    const char *name;
    bool sigstop; // the broker process is stopped; else the proxy holds the route
};

class DeadLink : public FaultTest, public ::testing::WithParamInterface<freeze_case> {};

TEST_P(DeadLink, FrozenFor30sIsNoticedWithin15s)
{
    ASSERT_TRUE(start_world(car0101())) << w.where();
    ASSERT_TRUE(w.dev.wait_log("MQTT已连接", 10000));
    const int64_t frozen = wall_ms();
    if (GetParam().sigstop)
        w.brokers[0].signal(SIGSTOP);
    else
        proxy.set_mode(test_support::tcp_proxy::mode::hold);
    const std::string lost = "MQTT 连接断开 127.0.0.1:" + std::to_string(proxy.port());
    ASSERT_TRUE(w.dev.wait_log(lost, 30000)) << "the dead link was not noticed";
    const int64_t noticed = log_line_time_ms(w.dev.log(), lost, frozen - 1000);
    EXPECT_GT(noticed, 0);
    EXPECT_LE(noticed - frozen, 15000) << "noticed " << noticed - frozen << " ms after the freeze";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, 30000 - (wall_ms() - frozen))));
    if (GetParam().sigstop)
        w.brokers[0].signal(SIGCONT);
    else
        proxy.set_mode(test_support::tcp_proxy::mode::pass);
    EXPECT_GT(drive_until_it_moves(w, trace_now(), 30000), 0) << "no drive after the link came back";
}

INSTANTIATE_TEST_SUITE_P(Faults, DeadLink,
                         ::testing::Values(freeze_case{"BrokerStopped", true}, freeze_case{"RouteHeld", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// VmHWM of a process in KiB (its peak resident memory), -1 when unknown.
long peak_rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A 256 MB message: the broker is told not to send packets above the agent's limit, so
// the agent's memory never holds it; it still answers commands. Peak RSS stays under
// 64 MiB (sanitizer and emulator builds carry their own memory: there only the growth
// while the message passes is bounded).
TEST_F(LinkFaults, A256MBMessageLeavesPeakMemoryUnder64MiB)
{
    ASSERT_TRUE(w.start_all("0101")) << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    const long before = peak_rss_kib(w.dev.process().pid());
    ASSERT_GT(before, 0);
    std::string big(256u * 1000 * 1000, ' ');
    const std::string head = e2e::drive_message(1, 1, 80);
    big.replace(0, head.size(), head);
    ASSERT_TRUE(app->publish(w.dev.app2dev(), big));
    big.clear();
    big.shrink_to_fit();
    // The broker has taken it whole and dropped it for the agent.
    ASSERT_TRUE(wait_until(
        [&] { return w.brokers[0].log().find("Dropping too large outgoing PUBLISH") != std::string::npos; },
        60000))
        << "the broker did not drop the message for the agent";
    EXPECT_GT(drive_until_it_moves(w, trace_now(), 20000), 0) << "the agent does not answer";
    const long peak = peak_rss_kib(w.dev.process().pid());
    std::printf("agent peak RSS: %ld KiB before the message, %ld KiB after\n", before, peak);
    EXPECT_LT(peak - before, 16 * 1024) << "peak RSS grew from " << before << " to " << peak << " KiB";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (!emulated(w.dev.process().pid())) {
        EXPECT_LT(peak, 64 * 1024) << "peak RSS " << peak << " KiB";
    }
#endif
}

// Every drive command logs the same warning: a flood of them is folded into a few
// counted lines, so the log stays small (and under its cap) while the car still drives.
TEST_F(LinkFaults, ALogFloodIsFoldedAndStaysSmall)
{
    constexpr long CAP = 256 * 1024;
    ASSERT_TRUE(
        w.start_all("0101", 1, {"RCAGENT_LOG_MAX_BYTES=" + std::to_string(CAP), "RCAGENT_LOG_REPEAT_SECONDS=5"}))
        << w.where();
    auto app = w.app();
    ASSERT_TRUE(app);
    const std::string cmd = e2e::drive_message(1, 1, 80);
    const std::string file = w.dev.root() + "/home/orangepi/car/master/log";
    long largest = 0;
    auto size_now = [&] {
        long total = 0;
        if (DIR *d = opendir(file.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name).rfind("log_", 0) == 0) {
                    struct stat st {};
                    if (stat((file + "/" + e->d_name).c_str(), &st) == 0)
                        total = std::max<long>(total, st.st_size);
                }
            closedir(d);
        }
        return total;
    };
    // A live stream first: a burst of one command repeated right after a silence is
    // what a held route delivers, and is dropped unhandled as its backlog.
    for (int i = 0; i < 3; i++) {
        app->publish(w.dev.app2dev(), cmd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < 30000; i++) {
        app->publish(w.dev.app2dev(), cmd);
        if (i % 1000 == 0) largest = std::max(largest, size_now());
    }
    EXPECT_GT(drive_until_it_moves(w, trace_now(), 20000), 0);
    // A different record ends the burst: its count is written before it.
    ASSERT_TRUE(w.dev.wait_log("不使用验证 (repeated ", 30000)) << "the repeats were never counted";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    largest = std::max(largest, size_now());
    EXPECT_LE(largest, 16 * 1024) << "30000 identical records took " << largest << " bytes";
    EXPECT_EQ(w.dev.log().find("删除过大日志"), std::string::npos);
}

// A cloud service that takes the connection and never answers: no request waits
// longer than 15 s (getConfig had no time-out at all and stalled start-up for minutes).
TEST(CloudRequests, ASilentServiceIsGivenUpAfter15s)
{
    const int port = e2e::free_tcp_port();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    ASSERT_EQ(0, listen(fd, 4)); // the kernel accepts; nobody ever reads or answers
    http_request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/device/getConfig?deviceNo=x";
    http_response resp;
    const int64_t start = mono_us();
    EXPECT_EQ(-1, http_perform(req, &resp));
    const int64_t took_ms = (mono_us() - start) / 1000;
    close(fd);
    EXPECT_GE(took_ms, 14000);
    EXPECT_LE(took_ms, 20000) << "waited " << took_ms << " ms";
}

} // namespace
} // namespace faults
