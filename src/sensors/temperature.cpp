// Board temperature (see temperature.h).
#include "sensors/temperature.h"

#include "platform/fsroot.h"
#include "platform/module_state.h"
#include "platform/unique_fd.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

char g_temperature[20] = "";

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
    std::snprintf(g_temperature, sizeof g_temperature, "%.2f°C", celsius);
    return 0;
}

static void renew_state() { g_temperature[0] = '\0'; }

static module_renewal s_renewal_temperature{nullptr, renew_state};
