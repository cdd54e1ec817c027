// Fuzzes the dispatcher with raw payloads, as they arrive from a broker or the local
// socket. Runs on the simulated board in a throw-away root with the fake programs first
// on PATH, so that no handler can touch the host (a reboot message reaches fake sudo).
#include "app/command_watchdog.h"
#include "devcontrol/device_init.h"
#include "identity/device_reboot.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_verify.h"
#include "platform/gpio.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "selfcontrol/self_devicecontrol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <mosquitto.h>
#include <unistd.h>

namespace {
// The device model the handlers drive: RCAGENT_FUZZ_DEVICE, default tank 0204 (pins,
// PWM, gun and the 0204 timer all reachable).
int fuzz_device()
{
    const char *v = getenv("RCAGENT_FUZZ_DEVICE");
    return v ? atoi(v) : 204;
}

// At exit, before the statics are destroyed: the model's tasks (the pan-tilt motion
// loop runs from start-up), an automatic program and a waiting reboot must no longer
// write to them.
void close_tasks()
{
    device_reboot_close();
    device_end_close();
    self_control_thread_close();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Handlers run programs (a reboot message runs "sudo reboot"): refuse to fuzz unless
    // the fakes are there to take those calls.
    if (access(RCAGENT_FAKES_DIR "/sudo", X_OK) != 0) {
        fprintf(stderr, "fuzz_dispatch: fake programs missing in %s\n", RCAGENT_FAKES_DIR);
        abort();
    }
    char dir[] = "/tmp/rcagent-fuzz-XXXXXX";
    if (!mkdtemp(dir)) return 0;
    setenv("RCAGENT_ROOT", dir, 1);
    setenv("RCAGENT_HARDWARE", "sim", 1);
    setenv("RCAGENT_STARTUP_WAIT_SCALE", "0", 1);
    const char *path = getenv("PATH");
    setenv("PATH", (std::string(RCAGENT_FAKES_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    settings_load();
    wpi::wiringPiSetup();
    device_init(fuzz_device());
    // A reboot request waits for a quiet second, then stops the vehicle; on a clock that
    // never moves it waits until exit, so that stop never lands between an input and the
    // check of the watchdog counter below.
    device_reboot_set_clock([] { return int64_t(0); });
    device_reboot_note_control();
    std::atexit(close_tasks);
    return 0;
}

namespace {
void set_counter(int v) { watchdog_set_count_for_tests(v); }
int counter() { return watchdog_count_for_tests(); }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Half the inputs also run with the access check on.
    verified_mode_set((size & 1) ? 1 : 0);

    // Only a control command (3, 4, 6, 7) that was handled feeds the watchdog, and the
    // result is one of the three documented values.
    json_ptr doc = json_parse(reinterpret_cast<const char *>(data), size);
    // The parser's shortcut for plain documents builds cJSON's own tree, or none when
    // cJSON builds none.
    json_ptr theirs(cJSON_ParseWithLength(reinterpret_cast<const char *>(data), size));
    if (!doc != !theirs) abort();
    if (doc && json_print(doc.get()) != json_print(theirs.get())) abort();
    if (doc) {
        set_counter(77);
        const int rc = device_message_receive(doc.get());
        if (rc != 0 && rc != 1 && rc != 3) abort();
        const cJSON *t = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "head"), "message_type");
        const int type = cJSON_IsNumber(t) ? json_number_to_int(t) : 0;
        const bool control = type == 3 || type == 4 || type == 6 || type == 7;
        if (counter() != 77 && (rc != 0 || !control)) abort();
    }

    // The same bytes through the broker callback (not zero-terminated).
    mosquitto_message m{};
    char topic[] = "app2dev/fuzz";
    m.topic = topic;
    m.payload = const_cast<uint8_t *>(data);
    m.payloadlen = int(size);
    int slot = 0;
    on_message(nullptr, &slot, &m);
    return 0;
}
