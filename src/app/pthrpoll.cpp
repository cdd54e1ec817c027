// Thread pool: a FIFO of tasks served by between min_threads and max_threads workers,
// each a bg_task running the worker loop.
//
// Locks: `queue_lock` guards the task list and `queued`; `state_lock` guards
// `shutdown` (written), `live_threads` and the growth of `threads`. No thread holds both
// at once. `shutdown` and `queued` are atomics because each is also read under the
// other lock.
#include "app/pthrpoll.h"

#include "platform/bg_task.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

struct task_t {
    void (*function)(void *);
    void *argument;
    task_t *next;
};

struct thread_pool_t {
    std::vector<std::unique_ptr<bg_task>> threads; // workers started so far, at most max_threads
    int min_threads = 0;
    int max_threads = 0;
    int live_threads = 0; // state_lock

    task_t *head = nullptr;     // queue_lock
    task_t *tail = nullptr;     // queue_lock
    std::atomic<int> queued{0}; // written under queue_lock
    std::mutex queue_lock;
    std::condition_variable queue_signal;

    std::atomic<int> shutdown{0}; // written under state_lock
    std::mutex state_lock;
};

namespace {

// Pools that exist. Destroy looks its pool up here, so that a second destroy of the
// same pool is a harmless no-op instead of a use of freed memory.
// Not a renewable module state: emptying it between tests would forget pools that
// still run, and their destroy would then leave their threads behind. (A renewal also
// runs under the registry's lock, which a pool's start takes under the pool's lock.)
struct pool_registry_t {
    std::mutex lock; // protects pools
    std::set<thread_pool_t *> pools;

    template <class F> decltype(auto) with(F &&f)
    {
        std::lock_guard<std::mutex> g(lock);
        return std::forward<F>(f)(pools);
    }
};
pool_registry_t s_pools;

void worker_main(thread_pool_t *pool)
{
    for (;;) {
        std::unique_lock<std::mutex> ql(pool->queue_lock);
        while (pool->head == nullptr) {
            if (pool->shutdown.load()) {
                ql.unlock();
                std::lock_guard<std::mutex> sl(pool->state_lock);
                pool->live_threads--;
                return;
            }
            pool->queue_signal.wait(ql);
        }
        std::unique_ptr<task_t> task(pool->head);
        pool->head = task->next;
        if (pool->head == nullptr) pool->tail = nullptr;
        pool->queued.fetch_sub(1);
        ql.unlock();
        task->function(task->argument);
    }
}

// Starts one more worker; the caller holds state_lock (or owns the pool alone).
// 0, or -1 when the thread cannot be created.
int start_worker(thread_pool_t *pool)
{
    auto worker = std::unique_ptr<bg_task>(new (std::nothrow) bg_task);
    // The worker ends by the shutdown flag, once the queue is empty, not by its token.
    if (worker == nullptr ||
        worker->start([pool](const std::stop_token &) { worker_main(pool); }) != bg_start::started)
        return -1;
    pool->threads.push_back(std::move(worker)); // reserved for max_threads: no allocation
    pool->live_threads++;
    return 0;
}

void free_queued(thread_pool_t *pool)
{
    std::lock_guard<std::mutex> ql(pool->queue_lock);
    while (pool->head != nullptr) {
        task_t *next = pool->head->next;
        delete pool->head;
        pool->head = next;
    }
    pool->tail = nullptr;
    pool->queued.store(0);
}

// Stops and frees a pool that is no longer registered.
void shutdown_and_free(thread_pool_t *pool)
{
    {
        std::lock_guard<std::mutex> sl(pool->state_lock);
        pool->shutdown.store(1);
    }
    {
        // Notify under the queue lock: a worker that has just seen `shutdown` clear is
        // then either already waiting or will see it set.
        std::lock_guard<std::mutex> ql(pool->queue_lock);
        pool->queue_signal.notify_all();
    }
    for (auto &t : pool->threads) t->stop();
    free_queued(pool);
    delete pool;
}

} // namespace

thread_pool_t *thread_pool_init(int min_threads, int max_threads)
{
    if (min_threads <= 0 || max_threads <= 0 || max_threads < min_threads) {
        errno = EINVAL;
        return nullptr;
    }
    auto *pool = new (std::nothrow) thread_pool_t;
    if (pool == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pool->min_threads = min_threads;
    pool->max_threads = max_threads;
    try {
        pool->threads.reserve(static_cast<size_t>(max_threads));
    } catch (const std::exception &) {
        delete pool;
        errno = ENOMEM;
        return nullptr;
    }
    for (int i = 0; i < min_threads; i++) {
        int rc;
        {
            std::lock_guard<std::mutex> sl(pool->state_lock);
            rc = start_worker(pool);
        }
        if (rc != 0) {
            shutdown_and_free(pool);
            errno = EAGAIN;
            return nullptr;
        }
    }
    s_pools.with([pool](std::set<thread_pool_t *> &pools) { pools.insert(pool); });
    return pool;
}

int thread_pool_add_task(thread_pool_t *pool, void (*function)(void *), void *argument)
{
    if (pool == nullptr || function == nullptr) return -1;
    {
        std::lock_guard<std::mutex> sl(pool->state_lock);
        if (pool->shutdown.load()) return -1;
        if (pool->queued.load() > 0 && pool->live_threads < pool->max_threads &&
            static_cast<int>(pool->threads.size()) < pool->max_threads) {
            (void)start_worker(pool); // the pool goes on with the workers it has
        }
    }
    auto *task = new (std::nothrow) task_t{function, argument, nullptr};
    if (task == nullptr) return -1;
    std::lock_guard<std::mutex> ql(pool->queue_lock);
    // Seen again under the queue lock: once destroy has woken the workers, a task
    // queued now could be left behind with nobody to run it.
    if (pool->shutdown.load()) {
        delete task;
        return -1;
    }
    if (pool->tail != nullptr) {
        pool->tail->next = task;
    } else {
        pool->head = task;
    }
    pool->tail = task;
    pool->queued.fetch_add(1);
    pool->queue_signal.notify_one();
    return 0;
}

void thread_pool_destroy(thread_pool_t *pool)
{
    if (pool == nullptr) return;
    const bool ours = s_pools.with([pool](std::set<thread_pool_t *> &pools) {
        auto it = pools.find(pool);
        if (it == pools.end()) return false; // already destroyed
        {
            // A worker joining itself would never return.
            std::lock_guard<std::mutex> sl(pool->state_lock);
            for (const auto &t : pool->threads) {
                if (t->on_own_thread()) {
                    fprintf(stderr, "thread_pool_destroy called from its own task; ignored\n");
                    return false;
                }
            }
        }
        pools.erase(it);
        return true;
    });
    if (ours) shutdown_and_free(pool);
}
