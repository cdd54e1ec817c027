// Video helper deployment against a loopback cloud: the getConfig answer, downloads
// checked against the cloud's digests, the archive unpacked by the real 7z.
#include "video/go_deploy.h"

#include "identity/http_config_mqtt.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// These are paths as the device sees them. TempRoot's own read, write and exists take them as they
// stand, while plain file calls such as chmod, stat and fs::remove need root_.path() around them,
// or they would touch the real machine's directories.
const std::string GO_DIR = "/home/orangepi/go_video";
const std::string PROGRAM = GO_DIR + "/go_video";
const std::string ARCHIVE = GO_DIR + "/video_proxy.7z";
const std::string PROGRAM_V1 = "#!/bin/sh\necho helper v1\n";
// The two versions differ in content and so in md5, which lets a test tell from the file on disk
// whether a download took place.
const std::string PROGRAM_V2 = "#!/bin/sh\necho helper v2, a little longer\n";

// Turns an md5sum digest into the upper-case form a cloud may send; calculate_file_hash writes
// lower case, so tests using this prove that the comparison ignores case. The lambda takes
// unsigned char because toupper is undefined for negative char values.
std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// A file that cannot be examined gives 0, so comparing with 0755 or 0644 also proves that it
// exists. The mask drops the file type but keeps setuid, setgid and sticky, so an unexpected
// special bit fails the comparison too.
mode_t mode_of(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Files in the helper directory other than the program, the archive and what the
// archive holds: leftovers of a download.
std::vector<std::string> leftovers(const TempRoot &root)
{
    std::vector<std::string> out;
    // With the error_code form a missing directory yields no entries instead of an exception, so
    // an empty result can also mean that the directory was never created. The walk is not
    // recursive: what lies inside proxy is not looked at.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(root.path(GO_DIR), ec)) {
        const std::string n = e.path().filename().string();
        if (n != "go_video" && n != "video_proxy.7z" && n != "proxy") out.push_back(n);
    }
    return out;
}

// Each test puts files and a getConfig answer into the loopback cloud, calls
// go_deploy_check_and_update, and then judges the return value, the files under the temporary
// root, the log and the cloud's request list. Deployment and go_video_startable take no arguments,
// so settings and the state behind them carry the test's choices; SetUp has to prepare these
// before the first call.
class GoDeploy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No built-in archive password: the test sets its own.
        setting_set("RCAGENT_ARCHIVE_PASSWORD", "test archive pw");
        start_test_log();
        fake_log_begin();
        video_test_device(root_);
        // Starting from a mode other than "go" makes it visible whether an answer changed the mode
        // or left it alone.
        set_webrtc_mode("web");
    }
    void TearDown() override { go_deploy_reset(); }

    // The md5 of `content`, computed by md5sum on a scratch file.
    std::string md5(const std::string &content)
    {
        // The scratch file lies at the top of the root, not in the helper directory, so
        // leftovers() cannot mistake it for the rest of a download. The expected digest comes from
        // md5sum and not from calculate_file_hash, so an error in the latter cannot hide itself.
        const std::string p = root_.dir() + "/scratch";
        write_file(p, content);
        std::string d = md5sum_of(p);
        fs::remove(p);
        return d;
    }

    // A getConfig answer in helper mode; a null member is left out.
    std::string go_answer(const char *go_url, const char *go_hash, const char *python_url = "",
                          const char *python_hash = nullptr, const char *mode = "go")
    {
        std::string more = std::string("\"webrtcMode\":\"") + mode + "\"";
        // Values are pasted in without JSON escaping, so a caller must not pass quotes or
        // backslashes. The leading comma is right for every key because webrtcMode is already in
        // the text.
        auto add = [&more](const char *k, const char *v) {
            if (v) more += std::string(",\"") + k + "\":\"" + v + "\"";
        };
        add("goUrl", go_url);
        add("goHash", go_hash);
        add("pythonUrl", python_url);
        add("pythonHash", python_hash);
        return "{\"code\":200,\"message\":\"ok\",\"data\":{\"moreInfo\":{" + more + "}}}";
    }
    std::string url(const std::string &name) { return cloud_.base() + "/files/" + name; }

    // A password-protected archive made by the real 7z, holding proxy/run.py.
    std::string make_archive(const std::string &password)
    {
        const std::string src = root_.dir() + "/archive_src";
        fs::create_directories(src + "/proxy");
        write_file(src + "/proxy/run.py", "print('proxy')\n");
        const std::string out = root_.dir() + "/made.7z";
        // 7z's "a" command adds to an archive that already exists, so an old file of this name
        // must go first; otherwise a second call with another password would build on the first
        // result.
        fs::remove(out);
        proc_options opt;
        std::string ignored;
        // The output is captured only so that a failing exit code can be explained in the test's
        // message.
        opt.output = &ignored;
        opt.merge_stderr = true;
        // The archive holds the directory by its last name: proxy/run.py.
        EXPECT_EQ(0, proc_run({"7z", "a", "-p" + password, "-mhe=on", out, src + "/proxy"}, opt)) << ignored;
        // The bytes are kept in memory and both the source tree and the archive are deleted, so
        // whatever later appears in the helper directory can only have come through the
        // deployment.
        std::string bytes = read_file(out);
        fs::remove_all(src);
        fs::remove(out);
        return bytes;
    }

    TempRoot root_;
    HelperCloud cloud_;
};

// The table fixes when the mode is stored. Answers that fail before a usable webrtcMode is found
// return -1 and leave "web"; the last case also returns -1, but only after "go" has been stored. A
// mode other than exactly "go" is stored as sent and ends with 0, even when a goUrl comes with it.
TEST_F(GoDeploy, TheAnswerDecidesTheModeAndTheResult)
{
    struct {
        const char *name;
        std::string answer;
        int rc;
        const char *mode; // the video mode after, starting from "web"
        const char *line; // expected log line, or null
        bool helper;      // helper mode: pip3 is looked for (and installed, as it is missing)
    } const cases[] = {
        {"browser mode", go_answer(nullptr, nullptr, nullptr, nullptr, "web"), 0, "web", nullptr, false},
        {"GO is not the helper mode", go_answer("http://x/y", nullptr, nullptr, nullptr, "GO"), 0, "GO", nullptr,
         false},
        {"keys ignore case", R"({"DATA":{"MOREINFO":{"WEBRTCMODE":"other"}}})", 0, "other", nullptr, false},
        {"not JSON", "<html>", -1, "web", "[ERROR] JSON Parse Error", false},
        {"no data", R"({"code":200})", -1, "web", nullptr, false},
        {"no moreInfo", R"({"data":{"mqtt":[]}})", -1, "web", "[WARN] moreInfo is null", false},
        {"no webrtcMode", R"({"data":{"moreInfo":{"language":"CN"}}})", -1, "web", nullptr, false},
        {"webrtcMode not a string", R"({"data":{"moreInfo":{"webrtcMode":1}}})", -1, "web", nullptr, false},
        {"helper mode without goUrl", go_answer(nullptr, nullptr), -1, "go", "[ERROR] goUrl is missing", true},
    };
    OnlyFakesPath path({"sudo", "apt-get"}); // no pip3
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_log_begin();
        set_webrtc_mode("web");
        cloud_.answer(c.answer);
        // The log grows across the cases, so only the text added after this point is searched; an
        // earlier case's line would otherwise satisfy a later one.
        const size_t before = log_text().size();
        EXPECT_EQ(c.rc, go_deploy_check_and_update());
        EXPECT_EQ(c.mode, webrtc_mode());
        const std::string added = log_text().substr(before);
        if (c.line) {
            EXPECT_NE(added.find(c.line), std::string::npos) << added;
        }
        EXPECT_EQ(c.helper, added.find("pip3 not found") != std::string::npos) << added;
        // The fakes are called just when helper mode tries to install the missing pip3, so an
        // empty call list shows that the other modes and the rejected answers start no tools.
        EXPECT_EQ(c.helper, !fake_calls().empty());
        // One request per call: take_log hands over the list and empties it, so the next case
        // starts from nothing.
        EXPECT_EQ(std::vector<std::string>{"getConfig " + std::string(VIDEO_TEST_NUMBER)}, cloud_.take_log());
        EXPECT_FALSE(root_.exists(PROGRAM));
    }
    // The helper directory exists, owner-writable only.
    EXPECT_EQ(0755u, mode_of(root_.path(GO_DIR)));
}

// A string of 40 characters must come back as its first 31, and the call still succeeds: an
// overlong mode is shortened, not rejected. As the result is not "go", no goUrl is needed.
TEST_F(GoDeploy, ALongModeIsCutTo31Characters)
{
    const std::string mode(40, 'm');
    cloud_.answer(go_answer(nullptr, nullptr, nullptr, nullptr, mode.c_str()));
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_EQ(mode.substr(0, 31), webrtc_mode());
}

TEST_F(GoDeploy, NoAnswerIsAFailure)
{
    // Nothing is expected to listen on this loopback port, so the transfer itself fails and there
    // is no answer to parse. The mode in force must survive that.
    setting_set("RCAGENT_CONFIG_URL", "http://127.0.0.1:1");
    EXPECT_EQ(-1, go_deploy_check_and_update());
    EXPECT_NE(log_text().find("[ERROR] curl_easy_perform() failed: "), std::string::npos) << log_text();
    EXPECT_EQ("web", webrtc_mode());
}

TEST_F(GoDeploy, AMissingProgramIsDownloadedCheckedAndMadeExecutable)
{
    cloud_.file("go_video", PROGRAM_V1);
    // The digest is sent in upper case on purpose: the fetched file has to be accepted although
    // the local digest is in lower case.
    cloud_.answer(go_answer(url("go_video").c_str(), upper(md5(PROGRAM_V1)).c_str()));
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_EQ(PROGRAM_V1, root_.read(PROGRAM));
    EXPECT_EQ(0755u, mode_of(root_.path(PROGRAM)));
    EXPECT_TRUE(go_video_startable());
    const std::string log = log_text();
    EXPECT_NE(log.find("[INFO] go_video file not found, downloading..."), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Downloading from: " + url("go_video")), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Download success."), std::string::npos) << log;
    EXPECT_TRUE(leftovers(root_).empty());
}

// A matching digest is enough to grant execution: the mode goes from 0600 to 0755 without a
// download. The cloud serves different content under the same name, so both the request list and
// the file would betray a fetch.
TEST_F(GoDeploy, AMatchingProgramInUpperCaseIsKeptAndMadeExecutable)
{
    root_.write(PROGRAM, PROGRAM_V1);
    ::chmod(root_.path(PROGRAM).c_str(), 0600);
    cloud_.file("go_video", PROGRAM_V2); // would show if it were fetched
    cloud_.answer(go_answer(url("go_video").c_str(), upper(md5(PROGRAM_V1)).c_str()));
    cloud_.take_log();
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_EQ(std::vector<std::string>{"getConfig " + std::string(VIDEO_TEST_NUMBER)}, cloud_.take_log());
    EXPECT_EQ(PROGRAM_V1, root_.read(PROGRAM));
    EXPECT_EQ(0755u, mode_of(root_.path(PROGRAM)));
}

TEST_F(GoDeploy, AChangedProgramIsDownloadedAgain)
{
    root_.write(PROGRAM, PROGRAM_V1);
    cloud_.file("go_video", PROGRAM_V2);
    // The log line must carry the digest of the file that was on disk first and the cloud's
    // second, so both are worked out before the update replaces the file.
    const std::string v1 = md5(PROGRAM_V1), v2 = md5(PROGRAM_V2);
    cloud_.answer(go_answer(url("go_video").c_str(), v2.c_str()));
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_EQ(PROGRAM_V2, root_.read(PROGRAM));
    EXPECT_EQ(0755u, mode_of(root_.path(PROGRAM)));
    EXPECT_NE(log_text().find("[INFO] Hash mismatch. Local: " + v1 + ", Cloud: " + v2 + ". Re-downloading..."),
              std::string::npos)
        << log_text();
}

// A failed or wrong download must never take the place of a working program.
TEST_F(GoDeploy, ABadDownloadLeavesTheWorkingProgram)
{
    // In each case the program present is V1 and the cloud's digest belongs to something else, so
    // a download is attempted. The first fails on the digest of a complete file, the second on an
    // incomplete transfer, the third because there is no such file. Deployment still returns 0,
    // since a failed download is logged and not passed on as an error.
    struct {
        const char *name;
        std::string path;      // below the cloud's base
        bool digest_of_served; // goHash is the digest of what is served (else of something else)
    } const cases[] = {
        {"served file does not match its digest", "/files/go_video", false},
        {"cut off mid-file", "/cut/go_video", true},
        {"not found", "/files/absent", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Program and mode are written again for each case, so damage done by one case cannot be
        // taken for that of the next.
        root_.write(PROGRAM, PROGRAM_V1);
        ::chmod(root_.path(PROGRAM).c_str(), 0755);
        cloud_.file("go_video", PROGRAM_V2);
        const std::string digest = md5(c.digest_of_served ? PROGRAM_V2 : PROGRAM_V2 + "x");
        cloud_.answer(go_answer((cloud_.base() + c.path).c_str(), digest.c_str()));
        const size_t before = log_text().size();
        EXPECT_EQ(0, go_deploy_check_and_update());
        const std::string added = log_text().substr(before);
        EXPECT_NE(added.find("[ERROR] Download failed."), std::string::npos) << added;
        EXPECT_EQ(PROGRAM_V1, root_.read(PROGRAM));
        EXPECT_EQ(0755u, mode_of(root_.path(PROGRAM)));
        // The index into leftovers is evaluated only when the check fails, when the list has at
        // least one entry; on success the streamed part is not run.
        EXPECT_TRUE(leftovers(root_).empty()) << leftovers(root_)[0];
    }
}

TEST_F(GoDeploy, WithoutADigestAProgramIsNeverMadeExecutable)
{
    cloud_.file("go_video", PROGRAM_V1);
    cloud_.answer(go_answer(url("go_video").c_str(), nullptr));
    // Missing: fetched, but kept non-executable, so the camera thread will not start it.
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_EQ(PROGRAM_V1, root_.read(PROGRAM));
    EXPECT_EQ(0644u, mode_of(root_.path(PROGRAM)));
    EXPECT_FALSE(go_video_startable());
    EXPECT_NE(log_text().find("[WARN] go_video 没有云端摘要，不设为可执行，不会启动"), std::string::npos);

    // Present: not fetched again, and still not executable.
    cloud_.file("go_video", PROGRAM_V2);
    cloud_.take_log();
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_NE(log_text().find("[WARN] goHash is missing, skipping hash check"), std::string::npos);
    EXPECT_EQ(PROGRAM_V1, root_.read(PROGRAM));
    EXPECT_EQ(0644u, mode_of(root_.path(PROGRAM)));
    EXPECT_FALSE(go_video_startable());
    // A single entry is the getConfig request, so the new content served above was not asked for.
    EXPECT_EQ(1u, cloud_.take_log().size());
}

// A program already present (made executable by an earlier deployment, perhaps left
// writable by all) is not started while the cloud gives no digest to check it against;
// nobody but its owner may write it. A later answer with its digest starts it again.
TEST_F(GoDeploy, WithoutADigestAPresentProgramIsNotStarted)
{
    // Only the write bits of group and others are taken away: 0777 and 0775 become 0755, while
    // 0700 stays as it is. The execute bits remain, so go_video_startable must refuse for the
    // missing digest and cannot go by the file mode alone.
    const struct {
        mode_t before, after;
    } cases[] = {{0777, 0755}, {0755, 0755}, {0775, 0755}, {0700, 0700}};
    for (const auto &c : cases) {
        // The mode is printed in octal so that a failing case can be matched with its table row.
        SCOPED_TRACE(::testing::Message() << std::oct << c.before);
        root_.write(PROGRAM, PROGRAM_V1);
        ASSERT_EQ(0, ::chmod(root_.path(PROGRAM).c_str(), c.before));
        cloud_.file("go_video", PROGRAM_V2);
        cloud_.answer(go_answer(url("go_video").c_str(), nullptr));
        cloud_.take_log();
        EXPECT_EQ(0, go_deploy_check_and_update());
        EXPECT_EQ(1u, cloud_.take_log().size()); // not fetched
        EXPECT_EQ(PROGRAM_V1, root_.read(PROGRAM));
        EXPECT_EQ(c.after, mode_of(root_.path(PROGRAM)));
        EXPECT_FALSE(go_video_startable());

        // The same file, now with its digest, becomes startable and gets 0755 whatever it had
        // before, so 0700 is widened here although the step above left it alone.
        cloud_.answer(go_answer(url("go_video").c_str(), md5(PROGRAM_V1).c_str()));
        EXPECT_EQ(0, go_deploy_check_and_update());
        EXPECT_EQ(0755u, mode_of(root_.path(PROGRAM)));
        EXPECT_TRUE(go_video_startable());
    }
    EXPECT_NE(log_text().find("[WARN] go_video 没有云端摘要，不会启动"), std::string::npos);
}

TEST_F(GoDeploy, TheArchiveIsUnpackedByTheReal7zAndNotAgainWhenItMatches)
{
    const std::string archive = make_archive(setting_str("RCAGENT_ARCHIVE_PASSWORD"));
    // An empty result means that 7z made no archive, and the checks below would then say nothing
    // about deployment, so the test stops here.
    ASSERT_FALSE(archive.empty());
    cloud_.file("go_video", PROGRAM_V1);
    cloud_.file("video_proxy.7z", archive);
    const std::string digest = upper(md5(archive));
    cloud_.answer(go_answer(url("go_video").c_str(), md5(PROGRAM_V1).c_str(), url("video_proxy.7z").c_str(),
                            digest.c_str()));
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_EQ(archive, root_.read(ARCHIVE));
    EXPECT_EQ("print('proxy')\n", root_.read(GO_DIR + "/proxy/run.py"));
    std::string log = log_text();
    EXPECT_NE(log.find("[INFO] video_proxy.7z not found, need download."), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Download 7z success. Preparing to extract..."), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Extraction success."), std::string::npos) << log;
    // The whole log is searched, because a logged 7z command or an error text could reveal the
    // password as easily as a message of the deployment's own.
    EXPECT_EQ(log.find(setting_str("RCAGENT_ARCHIVE_PASSWORD")), std::string::npos) << "password logged";

    // Second start: both digests match; nothing is fetched and nothing unpacked.
    fs::remove_all(root_.path(GO_DIR + "/proxy"));
    // The unpacked directory has just been deleted while the archive stayed, so a second unpack
    // would show by bringing run.py back. Emptying the request list here does the same for a
    // second download.
    cloud_.take_log();
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_EQ(std::vector<std::string>{"getConfig " + std::string(VIDEO_TEST_NUMBER)}, cloud_.take_log());
    EXPECT_FALSE(root_.exists(GO_DIR + "/proxy/run.py"));
    EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(GoDeploy, ArchiveCases)
{
    const std::string archive = make_archive(setting_str("RCAGENT_ARCHIVE_PASSWORD"));
    // This archive is sound but its md5 differs from the good one, so the last case has to fail on
    // the digest, before any password matters.
    const std::string other = make_archive("another password");
    cloud_.file("go_video", PROGRAM_V1);
    cloud_.file("video_proxy.7z", archive);
    cloud_.file("other.7z", other);
    // The table holds plain pointers into these strings, so they must be declared before it and
    // outlive the loop.
    const std::string good = md5(archive);
    const std::string old = "old";
    struct {
        const char *name;
        const char *present; // archive content before, or null
        std::string python_url;
        const char *python_hash;
        const char *line;         // expected log line
        bool fetched;             // the archive was requested
        bool unpacked;            // proxy/run.py exists after
        // Comparing the content afterwards separates three outcomes: the old archive kept, the new
        // one put in its place, or none there. In the mismatch case the old one must remain even
        // though the other was fetched.
        const std::string *after; // archive content after (null: absent)
    } const cases[] = {
        {"no pythonUrl", nullptr, "", good.c_str(), nullptr, false, false, nullptr},
        {"present, no pythonHash", "old", url("video_proxy.7z"), nullptr, "[WARN] goHash missing for 7z check",
         false, false, &old},
        {"present, changed", "old", url("video_proxy.7z"), good.c_str(), "[INFO] 7z Hash mismatch. Local: ", true,
         true, &archive},
        {"missing, no pythonHash: fetched, not unpacked", nullptr, url("video_proxy.7z"), nullptr,
         "[WARN] video_proxy.7z 没有云端摘要，不解压", true, false, &archive},
        {"download does not match", "old", url("other.7z"), good.c_str(), "[ERROR] Download 7z failed.", true,
         false, &old},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Archive and unpacked directory are removed before each case, since a run.py left by the
        // "present, changed" case would make the next ones look unpacked.
        fs::remove(root_.path(ARCHIVE));
        fs::remove_all(root_.path(GO_DIR + "/proxy"));
        if (c.present) root_.write(ARCHIVE, c.present);
        cloud_.answer(
            go_answer(url("go_video").c_str(), md5(PROGRAM_V1).c_str(), c.python_url.c_str(), c.python_hash));
        cloud_.take_log();
        const size_t before = log_text().size();
        EXPECT_EQ(0, go_deploy_check_and_update());
        const std::string added = log_text().substr(before);
        if (c.line) {
            EXPECT_NE(added.find(c.line), std::string::npos) << added;
        }
        const auto requests = cloud_.take_log();
        // The program is missing in the first case and is therefore requested as well, so only
        // requests naming a .7z file count as fetching the archive.
        const bool fetched = std::any_of(requests.begin(), requests.end(),
                                         [](const std::string &r) { return r.find(".7z") != std::string::npos; });
        EXPECT_EQ(c.fetched, fetched);
        EXPECT_EQ(c.unpacked, root_.exists(GO_DIR + "/proxy/run.py"));
        if (c.after) {
            EXPECT_EQ(*c.after, root_.read(ARCHIVE));
        } else {
            EXPECT_FALSE(root_.exists(ARCHIVE));
        }
    }
}

// Without a password setting the archive is fetched and checked but not unpacked; with
// one, 7z gets it on its standard input and never on its command line.
TEST_F(GoDeploy, ThePasswordNeverReaches7zsCommandLineAndUnsetSkipsTheUnpack)
{
    const std::string archive = make_archive("test archive pw");
    cloud_.file("go_video", PROGRAM_V1);
    cloud_.file("video_proxy.7z", archive);
    cloud_.answer(go_answer(url("go_video").c_str(), md5(PROGRAM_V1).c_str(), url("video_proxy.7z").c_str(),
                            md5(archive).c_str()));
    setting_set("RCAGENT_ARCHIVE_PASSWORD", "");
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_NE(log_text().find("[WARN] RCAGENT_ARCHIVE_PASSWORD 未设置，跳过解压 video_proxy.7z"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(archive, root_.read(ARCHIVE));
    EXPECT_FALSE(root_.exists(GO_DIR + "/proxy/run.py"));
    EXPECT_EQ(log_text().find("Extraction"), std::string::npos);

    // A 7z on PATH that records its arguments: the real one is then run with them.
    fs::remove(root_.path(ARCHIVE));
    const std::string bin = root_.dir() + "/bin";
    fs::create_directories(bin);
    const std::string args = root_.dir() + "/7z.args";
    // The wrapper writes one argument per line and then replaces itself with the real 7z, which
    // inherits its standard input. The password can therefore still arrive there, and the
    // extraction works as usual.
    write_file(bin + "/7z", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args + "'\nexec /usr/bin/7z \"$@\"\n");
    fs::permissions(bin + "/7z", fs::perms::owner_all);
    // The value is copied into a string before setenv, because the pointer from getenv may no
    // longer hold the old text once the variable changes.
    const std::string old_path = getenv("PATH");
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    setting_set("RCAGENT_ARCHIVE_PASSWORD", "test archive pw");
    EXPECT_EQ(0, go_deploy_check_and_update());
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ("print('proxy')\n", root_.read(GO_DIR + "/proxy/run.py")) << log_text();
    // TempRoot's read puts the root in front of the path it is given, so the root's own prefix is
    // cut off first.
    const std::string seen = root_.read(args.substr(root_.dir().size()));
    // Finding the extract command shows that the wrapper was really the 7z that ran; without this,
    // the missing password in the next check could simply come from an empty record.
    EXPECT_NE(seen.find("x\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("test archive pw"), std::string::npos) << seen;
}

// The digest is that of the archive served, so download and check succeed and only the unpacking
// can fail. Exit code 2 is 7z's fatal error; it is logged and the deployment still returns 0.
TEST_F(GoDeploy, AWrongArchivePasswordIsAnExtractionFailure)
{
    const std::string archive = make_archive("not the setting");
    cloud_.file("go_video", PROGRAM_V1);
    cloud_.file("video_proxy.7z", archive);
    cloud_.answer(go_answer(url("go_video").c_str(), md5(PROGRAM_V1).c_str(), url("video_proxy.7z").c_str(),
                            md5(archive).c_str()));
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_NE(log_text().find("[ERROR] Extraction failed with code: 2"), std::string::npos) << log_text();
    EXPECT_FALSE(root_.exists(GO_DIR + "/proxy/run.py"));
}

// pip3 and 7z are installed through sudo apt-get when missing; failures only log.
TEST_F(GoDeploy, MissingToolsAreInstalled)
{
    struct {
        const char *name;
        int apt_status;
        const char *line;
    } const cases[] = {
        {"installed", 0, "[INFO] python3-pip installation completed successfully."},
        {"install fails", 100, "[ERROR] Failed to install python3-pip, return code: 100"},
    };
    // The answer names no archive, so pip3 is the tool these cases exercise. The program fetched
    // in the first case matches in the second, which leaves the outcome of apt-get as the only
    // difference.
    cloud_.file("go_video", PROGRAM_V1);
    cloud_.answer(go_answer(url("go_video").c_str(), md5(PROGRAM_V1).c_str()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OnlyFakesPath path({"sudo", "apt-get"});
        fake_log_begin();
        fake_set_status("apt-get", c.apt_status);
        const size_t before = log_text().size();
        EXPECT_EQ(0, go_deploy_check_and_update());
        const std::string added = log_text().substr(before);
        EXPECT_NE(added.find("[INFO] pip3 not found. Installing python3-pip..."), std::string::npos) << added;
        EXPECT_NE(added.find(c.line), std::string::npos) << added;
        // Each command shows up twice because the fake sudo records itself and then runs the fake
        // apt-get, which records its own call. With status 100 the update already fails, so no
        // install may follow; with 0 the install pair comes after it. The list is compared whole,
        // so extra calls and a changed order fail too.
        std::vector<std::vector<std::string>> want = {{"sudo", "apt-get", "update"}, {"apt-get", "update"}};
        if (c.apt_status == 0) {
            want.push_back({"sudo", "apt-get", "install", "-y", "python3-pip"});
            want.push_back({"apt-get", "install", "-y", "python3-pip"});
        }
        EXPECT_EQ(want, fake_calls());
    }
    // The fake's status outlasts the loop, so it is set back to success for whatever runs
    // afterwards.
    fake_set_status("apt-get", 0);
}

// The sizes probe the reading loop: no data at all, less than one chunk, exactly 4096 bytes, and 3
// * 4096 + 17 = 12305 bytes, where the last read is a short one of 17.
TEST(FileHash, Md5AsLowercaseHex)
{
    TempRoot root;
    struct {
        const char *name;
        std::string content;
    } const cases[] = {
        {"empty", ""},
        {"abc", "abc"},
        {"several chunks and a tail", std::string(3 * 4096 + 17, '\x9c')},
        {"exactly one chunk", std::string(4096, 'z')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = root.dir() + "/f";
        write_file(p, c.content);
        // An md5 has 32 hex digits, and the terminating zero makes 33.
        char out[33];
        ASSERT_EQ(0, calculate_file_hash(p.c_str(), out));
        EXPECT_EQ(md5sum_of(p), out);
    }
    // The buffer starts with text so that the last check proves something: on a file that cannot
    // be opened the function returns -1 and also empties the output, so a caller never reads an
    // old digest.
    char out[33] = "x";
    EXPECT_EQ(-1, calculate_file_hash((root.dir() + "/absent").c_str(), out));
    EXPECT_STREQ("", out);
}

} // namespace

namespace {

// The stand-in reached through 0.0.0.0: the same server on this machine, but an address
// that is neither https nor loopback, as a plain link to a far host would be.
std::string plain(const std::string &loopback_url)
{
    std::string u = loopback_url;
    const size_t at = u.find("127.0.0.1");
    // The 9 is the length of the loopback address being replaced; port and path stay as they are.
    // An address without that text is returned unchanged.
    if (at != std::string::npos) u.replace(at, 9, "0.0.0.0");
    return u;
}

} // namespace

// Code is run only when it came over a link nobody on the way can change: a plain
// configuration service names nothing that is fetched or started, unless the operator
// accepts it (RCAGENT_ALLOW_PLAIN_CLOUD=on).
TEST_F(GoDeploy, APlainConfigurationServiceDeploysNothingUnlessAllowed)
{
    cloud_.file("go_video", PROGRAM_V1);
    // The download link itself is a loopback one, which the other tests show to be accepted, so
    // the refusal below can only come from the configuration service's address.
    cloud_.answer(go_answer(url("go_video").c_str(), md5(PROGRAM_V1).c_str()));
    ASSERT_EQ(setting_set("RCAGENT_CONFIG_URL", plain(cloud_.base()).c_str()), 0);
    cloud_.take_log();
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_EQ(std::vector<std::string>{"getConfig " + std::string(VIDEO_TEST_NUMBER)}, cloud_.take_log());
    EXPECT_FALSE(root_.exists(PROGRAM));
    EXPECT_FALSE(go_video_startable());
    EXPECT_NE(log_text().find("[ERROR] 配置服务地址不是 https，不下载、不启动视频助手"), std::string::npos)
        << log_text();
    // A program already here cannot be checked against a digest that came in the clear.
    root_.write(PROGRAM, PROGRAM_V1);
    ::chmod(root_.path(PROGRAM).c_str(), 0755);
    // This program has the right content and its execute bits, and the answer carries its matching
    // digest, yet it must not be startable: the digest is worth no more than the link it came
    // over.
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_FALSE(go_video_startable());

    ASSERT_EQ(setting_set("RCAGENT_ALLOW_PLAIN_CLOUD", "on"), 0);
    // The program is removed so that its return proves a download under the new setting, and not
    // just acceptance of the copy written above.
    fs::remove(root_.path(PROGRAM));
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_EQ(PROGRAM_V1, root_.read(PROGRAM));
    EXPECT_TRUE(go_video_startable());
}

// Here the configuration service is accepted and only the two download links are plain. Each is
// refused on its own, so the refused program does not keep the archive from being looked at, and
// both errors are logged. The old program stays on disk, but as its digest differs from the one
// the cloud now names, it may not be started.
TEST_F(GoDeploy, PlainDownloadAddressesAreRefused)
{
    cloud_.file("go_video", PROGRAM_V2);
    cloud_.file("video_proxy.7z", "archive");
    root_.write(PROGRAM, PROGRAM_V1);
    ::chmod(root_.path(PROGRAM).c_str(), 0755);
    cloud_.answer(go_answer(plain(url("go_video")).c_str(), md5(PROGRAM_V2).c_str(),
                            plain(url("video_proxy.7z")).c_str(), md5("archive").c_str()));
    cloud_.take_log();
    EXPECT_EQ(0, go_deploy_check_and_update());
    EXPECT_EQ(std::vector<std::string>{"getConfig " + std::string(VIDEO_TEST_NUMBER)}, cloud_.take_log());
    EXPECT_EQ(PROGRAM_V1, root_.read(PROGRAM));
    EXPECT_FALSE(go_video_startable()) << "the program no longer matches the cloud's digest";
    EXPECT_FALSE(root_.exists("/home/orangepi/go_video/video_proxy.7z"));
    const std::string log = log_text();
    EXPECT_NE(log.find("[ERROR] 视频助手下载地址不是 https，不下载、不启动"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] video_proxy.7z 下载地址不是 https，不下载"), std::string::npos) << log;
}
