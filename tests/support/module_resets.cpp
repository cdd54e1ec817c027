// Every case of a test program starts from the state a fresh process has: the
// modules' process-wide state (threads, counters, tables, pools), which registers
// itself, is put back before each case, so a program passes run whole as well as one
// case per process.
#include "module_resets.h"

#include "platform/module_state.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace {

using env_t = std::map<std::string, std::string>;

// The program's RCAGENT_ variables and PATH as test_main set them (fakes' statuses,
// settings, the fakes first on PATH).
env_t s_start_env;

env_t agent_environment()
{
    env_t out;
    for (char **e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "RCAGENT_", 8) != 0 && std::strncmp(*e, "PATH=", 5) != 0) continue;
        const char *eq = std::strchr(*e, '=');
        if (eq) out.emplace(std::string(*e, size_t(eq - *e)), eq + 1);
    }
    return out;
}

// A case that set a fake's status or a setting in the environment and did not put it
// back must not hand it to the next case.
void restore_environment()
{
    for (const auto &[name, value] : agent_environment())
        if (!s_start_env.count(name)) ::unsetenv(name.c_str());
    for (const auto &[name, value] : s_start_env) ::setenv(name.c_str(), value.c_str(), 1);
}

} // namespace

void reset_modules_for_tests()
{
    // Every module's registered state: threads end first, then values are renewed.
    renew_module_states_for_tests();
    restore_environment();
    settings_load();
}

namespace {

class ModuleReset : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { reset_modules_for_tests(); }
};

} // namespace

void install_module_resets()
{
    s_start_env = agent_environment();
    ::testing::UnitTest::GetInstance()->listeners().Append(new ModuleReset);
}
