// Fault suite: the agent's flight records, read back the way an operator does, with
// `rcagent --events FILE --json` (and the timeline without --json).
#pragma once

#include "e2e/harness.h"
#include "platform/json.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace faults {

// The record files the agent in `root` has written, oldest first.
inline std::vector<std::string> flight_records(const std::string &root)
{
    const std::string dir = root + "/home/orangepi/car/master/log/flight";
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".rcfr") == 0) out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The output of `rcagent --events FILE [--json]`; empty when it did not exit with 0.
inline std::string flight_events_output(const std::string &file, bool json, const std::string &scratch)
{
    std::vector<std::string> argv = e2e::agent_command();
    argv.push_back("--events");
    argv.push_back(file);
    if (json) argv.push_back("--json");
    const std::string out = scratch + "/events.out";
    unlink(out.c_str());
    e2e::child_process p;
    if (!p.start(argv, {}, out)) return "";
    int st = -1;
    if (!p.wait_exit(60000, &st) || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return "";
    return e2e::read_text(out);
}

// One record as `rcagent --events --json` shows it.
struct flight_json {
    std::string file;
    json_ptr doc;
    std::string reason() const
    {
        const cJSON *r = cJSON_GetObjectItem(doc.get(), "reason");
        return cJSON_IsString(r) ? r->valuestring : "";
    }
    // The events of `type` (and, when given, with the string field `key` = `value`).
    std::vector<const cJSON *> events(const char *type, const char *key = nullptr,
                                      const char *value = nullptr) const
    {
        std::vector<const cJSON *> out;
        const cJSON *e = nullptr;
        cJSON_ArrayForEach(e, cJSON_GetObjectItem(doc.get(), "events"))
        {
            const cJSON *t = cJSON_GetObjectItem(e, "type");
            if (!cJSON_IsString(t) || std::string(t->valuestring) != type) continue;
            if (key) {
                const cJSON *v = cJSON_GetObjectItem(e, key);
                if (!cJSON_IsString(v) || std::string(v->valuestring) != value) continue;
            }
            out.push_back(e);
        }
        return out;
    }
};

inline double number(const cJSON *obj, const char *key)
{
    const cJSON *v = cJSON_GetObjectItem(obj, key);
    return cJSON_IsNumber(v) ? v->valuedouble : -1e18;
}

// The newest record with one of `reasons`, read through the command line; its doc is
// null when there is none (after waiting up to `timeout_ms` for it).
inline flight_json newest_flight_record(const std::string &root, const std::vector<std::string> &reasons,
                                        const std::string &scratch, int timeout_ms = 5000)
{
    flight_json found;
    e2e::wait_until(
        [&] {
            const auto files = flight_records(root);
            for (auto it = files.rbegin(); it != files.rend(); ++it) {
                for (const std::string &r : reasons) {
                    if (it->find("_" + r + ".rcfr") == std::string::npos) continue;
                    found.file = *it;
                    found.doc = json_parse(flight_events_output(*it, true, scratch));
                    return true;
                }
            }
            return false;
        },
        timeout_ms, 50);
    return found;
}

} // namespace faults
