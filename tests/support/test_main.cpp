// main() of every test program: a clean, hermetic environment, then GoogleTest.
#include "platform/settings.h"
#include "support/module_resets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

std::string s_config_file;

void remove_config()
{
    if (!s_config_file.empty()) ::unlink(s_config_file.c_str());
}

// A developer's own RCAGENT_ variables must not change what the tests see.
void clear_agent_environment()
{
    std::vector<std::string> names;
    for (char **e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "RCAGENT_", 8) != 0) continue;
        const char *eq = std::strchr(*e, '=');
        names.emplace_back(*e, eq ? static_cast<size_t>(eq - *e) : std::strlen(*e));
    }
    for (const auto &n : names) ::unsetenv(n.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    clear_agent_environment();

    const char *old_path = std::getenv("PATH");
    std::string path = std::string(RCAGENT_FAKES_DIR) + ":" + (old_path ? old_path : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);

    // An empty settings file of our own, so /etc/rcagent/rcagent.conf never leaks in.
    char tmpl[] = "/tmp/rcagent-test-conf-XXXXXX";
    int fd = ::mkstemp(tmpl); // mode 0600
    if (fd < 0) {
        std::perror("mkstemp");
        return 2;
    }
    ::close(fd);
    s_config_file = tmpl;
    std::atexit(remove_config);
    ::setenv("RCAGENT_CONFIG", tmpl, 1);
    ::setenv("RCAGENT_HARDWARE", "sim", 1);
    ::setenv("RCAGENT_STARTUP_WAIT_SCALE", "0", 1);
    ::setenv("RCAGENT_START_RETRY_SECONDS", "0", 1);
    // No test asks a connectivity host on the internet; tests of the probe name their own.
    ::setenv("RCAGENT_CONNECTIVITY_HOST", "", 1);
    if (settings_load() != 0) {
        std::fprintf(stderr, "test main: settings_load failed\n");
        return 2;
    }

    ::testing::InitGoogleTest(&argc, argv);
    install_module_resets();
    const int rc = RUN_ALL_TESTS();
    // The last case's background tasks (a reboot wait, the recorder) end before the
    // statics they read are destroyed.
    reset_modules_for_tests();
    return rc;
}
