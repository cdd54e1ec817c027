// Board temperature (see temperature.h).
#include "sensors/temperature.h"

#include "platform/fsroot.h"
#include "platform/module_state.h"
#include "platform/unique_fd.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {
// The last reading's text, written by heat_tem() and read by the heartbeat.
struct temperature_t {
    char text[20] = "";
};
module_state<temperature_t> s_temperature;
} // namespace

std::string temperature_text()
{
    return s_temperature.with([](const temperature_t &t) { return std::string(t.text); });
}

int heat_tem()
{
    const std::string path = root_path("/sys/class/thermal/thermal_zone0/temp");
    file_ptr file(std::fopen(path.c_str(), "r"));
    if (!file) {
        std::perror("无法打开温度文件");
        return 1;
    }
    char line[20];
    float celsius = 0.0f;
    if (std::fgets(line, sizeof line, file.get()))
        celsius = static_cast<float>(std::strtod(line, nullptr)) / 1000.0f; // millidegrees
    s_temperature.with([&](temperature_t &t) { std::snprintf(t.text, sizeof t.text, "%.2f°C", celsius); });
    return 0;
}
