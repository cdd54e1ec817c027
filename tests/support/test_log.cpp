// Log access for tests; kept in its own file so that test programs which never read the
// log do not need the logger at link time.
#include "test_support.h"

#include "modules/logger/mylog.h"

#include <gtest/gtest.h>

#include <regex>

void start_test_log() { ASSERT_EQ(mylog_init(), 0) << "mylog_init failed"; }

size_t log_count(const std::string &text, const std::string &what)
{
    std::string core = what;
    std::string tail;
    while (!core.empty() && core.back() == '\n') {
        core.pop_back();
        tail.push_back('\n');
    }
    if (core.empty()) return 0;
    static const std::regex REPEATED(R"( \(repeated (\d+) times in \d+\.\d s\)$)");
    size_t n = 0;
    for (size_t at = text.find(core); at != std::string::npos; at = text.find(core, at + 1)) {
        const size_t after = at + core.size();
        size_t eol = text.find('\n', after);
        if (eol == std::string::npos) eol = text.size();
        // Without a newline in `what` the record may go on after it; with one it ends there.
        const std::string rest = text.substr(after, eol - after);
        std::smatch m;
        const bool folded = std::regex_search(rest, m, REPEATED);
        if (!tail.empty() && (folded ? size_t(m.position(0)) != 0 : !rest.empty())) continue;
        if (!tail.empty() && text.compare(eol, tail.size(), tail) != 0) continue;
        n += folded ? std::stoul(m[1].str()) : 1;
    }
    return n;
}

std::string log_text()
{
    mylog_flush();
    const char *p = mylog_file_path();
    if (!p || !*p) return "";
    return read_file(p);
}
