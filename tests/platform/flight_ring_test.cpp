// The event ring: it keeps the newest events when it wraps, concurrent writers never
// lose or tear an event, a reader never takes a half-written one, emitting allocates
// nothing, and a ring in a file survives its writer.
#include "platform/flight_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"

// Counts allocations made by a thread while it has asked for counting.
namespace {
thread_local bool t_counting = false;
std::atomic<long> s_allocations{0};
} // namespace

void *operator new(std::size_t n)
{
    if (t_counting) s_allocations++;
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    if (t_counting) s_allocations++;
    return std::malloc(n ? n : 1);
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
// Out of line, so that the compiler does not pair our operator new with free().
[[gnu::noinline]] void release(void *p) noexcept { std::free(p); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }

namespace {

flight_event ev(int a, int b = 0)
{
    flight_event e;
    e.type = uint16_t(flight_ev::command);
    e.a = a;
    e.b = b;
    return e;
}

TEST(FlightRing, AfterWrappingItHoldsExactlyTheNewestSlotsEvents)
{
    std::unique_ptr<flight_ring> r(flight_ring::create_anonymous(8));
    ASSERT_TRUE(r);
    for (int i = 0; i < 20; i++) r->append(ev(i));
    EXPECT_EQ(20u, r->head());
    EXPECT_EQ(12u, r->tail());
    for (uint64_t i = 0; i < 25; i++) {
        flight_event e;
        const bool there = r->read(i, &e);
        EXPECT_EQ(i >= 12 && i < 20, there) << "index " << i;
        if (there) {
            EXPECT_EQ(int(i), e.a);
        }
    }
}

TEST(FlightRing, ConcurrentWritersLoseNothingAndAReaderNeverSeesATornEvent)
{
    constexpr int THREADS = 4, EACH = 20000;
    std::unique_ptr<flight_ring> r(flight_ring::create_anonymous(THREADS * EACH));
    ASSERT_TRUE(r);
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, seen{0};
    // Reads behind the writers while they write: every event it gets is whole.
    std::thread reader([&] {
        uint64_t next = 0;
        for (;;) {
            // Looked at before the read: once the writers are done, a slot that cannot
            // be read was never completed (counted below).
            const bool finished = done.load();
            if (finished && next >= r->head()) break;
            flight_event e;
            if (next < r->head() && r->read(next, &e)) {
                if (e.c != e.a * 1000003 + e.b || e.d != ~e.b) torn++;
                seen++;
                next++;
            } else if (finished && next < r->head()) {
                next++;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < EACH; i++) {
                flight_event e = ev(t, i);
                e.c = t * 1000003 + i;
                e.d = ~i;
                r->append(e);
            }
        });
    for (auto &w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(long(THREADS) * EACH, seen.load());
    ASSERT_EQ(uint64_t(THREADS) * EACH, r->head());
    std::vector<int> last(THREADS, -1);
    std::set<std::pair<int, int>> all;
    for (uint64_t i = 0; i < r->head(); i++) {
        flight_event e;
        ASSERT_TRUE(r->read(i, &e)) << "index " << i;
        ASSERT_GE(e.a, 0);
        ASSERT_LT(e.a, THREADS);
        EXPECT_GT(e.b, last[size_t(e.a)]) << "a writer's events out of order";
        last[size_t(e.a)] = e.b;
        all.insert({e.a, e.b});
    }
    EXPECT_EQ(size_t(THREADS) * EACH, all.size());
}

TEST(FlightRing, EmittingAndOutputWritesAllocateNothing)
{
    flight_ring_install(flight_ring::create_anonymous(1024));
    // The hook counts: an allocation made while counting is seen.
    t_counting = true;
    s_allocations = 0;
    delete new int(1);
    const long control = s_allocations.exchange(0);
    for (int i = 0; i < 5000; i++) {
        flight_emit(flight_ev::command, 0, 3, 93);
        flight_emit(flight_ev::drive, 1, 1, i, 0, "a text longer than the field");
        flight_output(FLIGHT_OUT_PWM, 21, i % 7);
        flight_stale_drop(0, 3);
        if (i % 100 == 0) flight_stale_burst_end(0);
    }
    const long during = s_allocations.load();
    t_counting = false;
    std::unique_ptr<flight_ring> r(flight_ring_installed());
    flight_ring_install(nullptr);
    EXPECT_EQ(1, control) << "the counting hook does not count";
    EXPECT_EQ(0, during);
    ASSERT_TRUE(r);
    flight_event e;
    ASSERT_TRUE(r->read(r->head() - 2, &e));
    EXPECT_STREQ("a text longer than ", e.text) << "the text is cut to 19 bytes";
}

TEST(FlightRing, AnOutputIsRecordedOnlyWhenItChanges)
{
    std::unique_ptr<flight_ring> r(flight_ring::create_anonymous(64));
    flight_ring_install(r.get());
    flight_output(FLIGHT_OUT_PWM, 21, 75);
    flight_output(FLIGHT_OUT_PWM, 21, 75);
    flight_output(FLIGHT_OUT_SOFT_PWM, 21, 75); // another kind of output on that pin
    flight_output(FLIGHT_OUT_PWM, 21, 68);
    flight_output(FLIGHT_OUT_PWM, 21, 68);
    flight_output(FLIGHT_OUT_PWM, 21, 75);
    flight_ring_install(nullptr);
    std::vector<std::pair<int, int>> got;
    for (uint64_t i = 0; i < r->head(); i++) {
        flight_event e;
        ASSERT_TRUE(r->read(i, &e));
        got.push_back({e.c, e.b});
    }
    const std::vector<std::pair<int, int>> want = {
        {FLIGHT_OUT_PWM, 75}, {FLIGHT_OUT_SOFT_PWM, 75}, {FLIGHT_OUT_PWM, 68}, {FLIGHT_OUT_PWM, 75}};
    EXPECT_EQ(want, got);
}

// Stale drops: one verdict per burst with its count, per source. A burst ends with the
// source's next fresh command, after a quiet spell, or when it has lasted long enough
// (a steady trickle of stale commands still shows); a drop is never lost or counted
// twice, and a burst still being counted records nothing.
TEST(FlightRing, StaleDropsAreOneVerdictPerBurstWithItsCount)
{
    std::unique_ptr<flight_ring> r(flight_ring::create_anonymous(256));
    flight_ring_install(r.get());
    auto verdicts = [&] {
        std::vector<std::vector<int>> out;
        for (uint64_t i = 0; i < r->head(); i++) {
            flight_event e;
            if (r->read(i, &e) && e.type == uint16_t(flight_ev::verdict)) out.push_back({e.a, e.b, e.c, e.d});
        }
        return out;
    };
    constexpr uint64_t T = 1'000'000'000, MS = 1000;
    using v = std::vector<std::vector<int>>;
    // A backlog on broker 0 and one on broker 2, each ended by a fresh command.
    for (int i = 0; i < 40; i++) flight_stale_drop_at(0, 3, T + i);
    for (int i = 0; i < 3; i++) flight_stale_drop_at(2, 4, T + i);
    EXPECT_TRUE(flight_stale_burst_counting());
    EXPECT_TRUE(flight_stale_bursts_flush(T + 40, false));
    EXPECT_TRUE(verdicts().empty()) << "recorded while counted";
    flight_stale_burst_end(2);
    flight_stale_burst_end(2); // nothing more to record
    flight_stale_burst_end(0);
    EXPECT_EQ((v{{2, 4, FLIGHT_STALE, 3}, {0, 3, FLIGHT_STALE, 40}}), verdicts());
    EXPECT_FALSE(flight_stale_burst_counting());
    // A burst that no fresh command ends: recorded once it has been quiet, not before.
    for (int i = 0; i < 5; i++) flight_stale_drop_at(FLIGHT_SOURCE_SOCKET, 3, T + 10 * MS + i * MS);
    EXPECT_TRUE(flight_stale_bursts_flush(T + 14 * MS + FLIGHT_BURST_QUIET_US - 1, false));
    EXPECT_EQ(2u, verdicts().size());
    EXPECT_FALSE(flight_stale_bursts_flush(T + 14 * MS + FLIGHT_BURST_QUIET_US, false));
    EXPECT_EQ((std::vector<int>{FLIGHT_SOURCE_SOCKET, 3, FLIGHT_STALE, 5}), verdicts().back());
    // A trickle every 50 ms never goes quiet: one verdict per FLIGHT_BURST_MAX_US.
    const uint64_t t0 = T + 2'000'000;
    int recorded_drops = 0, sent = 0;
    for (uint64_t t = t0; t < t0 + 3 * FLIGHT_BURST_MAX_US; t += 50 * MS, sent++) {
        flight_stale_drop_at(-1, 3, t);
        flight_stale_bursts_flush(t + 10 * MS, false);
    }
    flight_stale_bursts_flush(0, true);
    const auto all = verdicts();
    std::vector<int> trickle;
    for (size_t i = 3; i < all.size(); i++) {
        EXPECT_EQ(-1, all[i][0]);
        trickle.push_back(all[i][3]);
        recorded_drops += all[i][3];
    }
    EXPECT_EQ(sent, recorded_drops) << "a drop lost or counted twice";
    // Each second's drops, the one that reaches the second included; the rest at the end.
    EXPECT_EQ((std::vector<int>{21, 21, 18}), trickle);
    flight_ring_install(nullptr);
    // Without a ring nothing is counted.
    flight_stale_drop_at(0, 3, T);
    EXPECT_FALSE(flight_stale_burst_counting());
}

TEST(FlightRing, ARingInAFileIsFoundAgainAfterItsWriterIsGone)
{
    TempRoot root;
    const std::string path = root.dir() + "/flight.ring";
    {
        std::unique_ptr<flight_ring> r(flight_ring::create_file(path, 16));
        ASSERT_TRUE(r);
        for (int i = 0; i < 20; i++) r->append(ev(i));
    } // unmapped without being marked as ended in order
    std::unique_ptr<flight_ring> old(flight_ring::open_existing(path));
    ASSERT_TRUE(old);
    EXPECT_EQ(0u, old->header().clean.load());
    EXPECT_EQ(20u, old->head());
    flight_event e;
    ASSERT_TRUE(old->read(19, &e));
    EXPECT_EQ(19, e.a);
    EXPECT_FALSE(old->read(3, &e)) << "overwritten";

    write_file(root.dir() + "/other", std::string(8192, 'x'));
    EXPECT_EQ(nullptr, flight_ring::open_existing(root.dir() + "/other")) << "not a ring";
    EXPECT_EQ(nullptr, flight_ring::open_existing(root.dir() + "/missing"));
}

} // namespace
