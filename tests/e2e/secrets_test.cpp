// The agent's binary carries no password or token: the fleet's values live only in the
// installed settings file. The test knows the former built-in values only by their
// SHA-256 digests and looks at every run of letters and digits in the binary (what
// `strings` would show, debug information included).
#include "e2e/harness.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

struct secret_digest {
    const char *what;
    size_t length;
    const char *sha256_hex;
};

const secret_digest SECRETS[] = {
    {"broker password", 5, "54c79ab0f4ab649ba28a8cc4ffd6cad24a03ce3828065f5845c1154ea752cfa0"},
    {"archive password", 11, "914a8459fb283f1467c020965656e8cfef4e61e60728efd0652dfff43fa6e6e3"},
    {"speech token", 32, "617acfb986a4cafb1258c7cd8d916481ff37b7af6613f3cfe3a2570ad3e857cc"},
};

std::string sha256_hex(const char *data, size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, len, md, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Offsets in `bytes` where a window of `s.length` letters and digits has the secret's
// digest.
std::vector<size_t> places_of(const std::string &bytes, const secret_digest &s)
{
    std::vector<size_t> found;
    size_t run = 0; // length of the current run of [A-Za-z0-9] ending at i
    for (size_t i = 0; i < bytes.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        run = std::isalnum(c) ? run + 1 : 0;
        if (run >= s.length && sha256_hex(&bytes[i + 1 - s.length], s.length) == s.sha256_hex)
            found.push_back(i + 1 - s.length);
    }
    return found;
}

TEST(Secrets, TheAgentBinaryHoldsNoFormerBuiltInSecret)
{
    const std::string bytes = e2e::read_text(e2e::agent_binary());
    ASSERT_GT(bytes.size(), 100000u) << e2e::agent_binary();
    for (const auto &s : SECRETS)
        EXPECT_TRUE(places_of(bytes, s).empty()) << s.what << " found in " << e2e::agent_binary();
    // The search finds a known value inside a longer run, at its place.
    const std::string known = sha256_hex("k3Y9z", 5);
    const secret_digest probe{"probe", 5, known.c_str()};
    const std::string sample = std::string("\0ab:", 4) + "xk3Y9zq";
    EXPECT_EQ(std::vector<size_t>{5}, places_of(sample, probe));
}

} // namespace
