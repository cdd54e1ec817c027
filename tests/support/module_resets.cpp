// Every case of a test program starts from the state a fresh process has: the
// modules' process-wide state (threads, counters, tables, pools) is put back before
// each case, so a program passes run whole as well as one case per process.
#include "module_resets.h"

#include "app/app_signals.h"
#include "app/command_watchdog.h"
#include "app/flight_recorder.h"
#include "app/pthread_open.h"
#include "audio/audio_offline.h"
#include "audio/audioplay.h"
#include "audio/audiotts_play.h"
#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "devcontrol/gpio_init.h"
#include "devcontrol/model_report.h"
#include "devcontrol/steering_control.h"
#include "drivers/arm0502_control.h"
#include "drivers/car0102_control.h"
#include "drivers/car0102_pin27_common.h"
#include "drivers/car0103_control.h"
#include "drivers/car0105_control.h"
#include "drivers/car0107_control.h"
#include "drivers/pg0403_serial.h"
#include "drivers/ptz_driver.h"
#include "drivers/ship0301_control.h"
#include "drivers/ship0302_control.h"
#include "drivers/tank0202_control.h"
#include "drivers/tank0203_control.h"
#include "drivers/tank0204_control.h"
#include "drivers/tank0206_control.h"
#include "drivers/tank0207_control.h"
#include "drivers/tank_angle.h"
#include "drivers/tank_common.h"
#include "drivers/tank_limits.h"
#include "identity/device_reboot.h"
#include "identity/http_config_mqtt.h"
#include "mqtt/mqtt_heartbeat.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_publish_hook.h"
#include "mqtt/mqtt_verify.h"
#include "mqtt/unix_socket_server.h"
#include "network/device_wifi_manager.h"
#include "network/wifi_autoconfig.h"
#include "platform/flight_ring.h"
#include "platform/gpio.h"
#include "platform/gpio_sim.h"
#include "platform/settings.h"
#include "selfcontrol/self_devicecontrol.h"
#include "sensors/hardware_iic.h"
#include "sensors/i2c_sim.h"
#include "sensors/temperature.h"

#include "video/browser_open.h"
#include "video/camera_keeper.h"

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
    // Threads first: what they would touch is reset after them.
    flight_recorder_reset_for_tests();
    flight_outputs_reset_for_tests();
    app_signals_reset_for_tests();
    pthread_open_reset_for_tests();
    command_watchdog_reset_for_tests();
    self_control_reset_for_tests();
    device_reboot_reset_for_tests();
    http_config_mqtt_reset_for_tests();
    ipc_stop_unix_server();
    mqtt_init_reset_for_tests();
    mqtt_set_publish_hook(nullptr);
    mqtt_heartbeat_reset_for_tests();
    mqtt_verify_reset_for_tests();
    mqtt_infor_handle_reset_for_tests();
    restore_environment();
    settings_load();
    sim_board_reset();
    audio_offline_reset_for_tests();
    audioplay_reset_for_tests();
    audiotts_play_reset_for_tests();
    // Driver tasks end before the task they share with the device control is reopened.
    car0102_pin27_reset_for_tests();
    tank_common_reset_for_tests();
    tank_limits_reset_for_tests();
    car0102_reset_for_tests();
    car0103_reset_for_tests();
    car0105_reset_for_tests();
    car0107_reset_for_tests();
    tank0202_reset_for_tests();
    tank0203_reset_for_tests();
    tank0204_reset_for_tests();
    tank0206_reset_for_tests();
    tank0207_reset_for_tests();
    tank_angle_reset_for_tests();
    model_report_set_sink(nullptr);
    ship0301_reset_for_tests();
    ship0302_reset_for_tests();
    ptz_driver_reset_for_tests();
    arm0502_reset_for_tests();
    pg0403_reset();
    hardware_iic_close();
    sim_i2c_reset();
    temperature_reset_for_tests();
    device_wifi_manager_reset_for_tests();
    wifi_autoconfig_set_audio(nullptr);
    browser_open_reset_for_tests();
    camera_keeper_reset_for_tests();
    gpio_init_reset_for_tests();
    device_init_reset_for_tests();
    dispatch_reset_for_tests();
    wpi::gpio_ranges_reset_for_tests();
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
