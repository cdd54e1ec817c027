#include "platform/module_state.h"

#include <algorithm>
#include <vector>

namespace {

struct registry_t {
    // Recursive: a renewal may make or drop a registered object (a bg_task of its own).
    std::recursive_mutex lock; // protects live
    std::vector<renewable *> live;
};

registry_t &registry()
{
    // Never destroyed: objects of static duration leave it at exit in any order.
    static auto *r = new registry_t; // NOLINT(cppcoreguidelines-owning-memory)
    return *r;
}

} // namespace

renewable::renewable()
{
    registry_t &r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.live.push_back(this);
}

renewable::~renewable()
{
    registry_t &r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    std::erase(r.live, this);
}

void renew_module_states_for_tests()
{
    registry_t &r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    // Walked on a copy: an entry that left meanwhile is skipped.
    const std::vector<renewable *> all = r.live;
    auto still_live = [&](renewable *p) { return std::find(r.live.begin(), r.live.end(), p) != r.live.end(); };
    for (renewable *p : all)
        if (still_live(p)) p->end_threads();
    for (renewable *p : all)
        if (still_live(p)) p->renew();
}
