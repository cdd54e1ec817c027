#include "selfcontrol/self_devicecontrol.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "devcontrol/device_init.h"
#include "devcontrol/gpio_control.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "platform/bg_task.h"
#include "platform/flight_ring.h"
#include "platform/json.h"
#include "platform/module_state.h"
#include "platform/service_publish.h"
#include "platform/stop_flag.h"
#include "selfcontrol/self_control_state.h"

namespace {

constexpr int OFF_SLEEP_MS = 100;
// Pause between passes while the program runs. The clock moves in 20 ms ticks, so a
// pass every 5 ms sees every tick, without spinning a core and flooding the outputs
// with the same action thousands of times per tick.
constexpr int PASS_PAUSE_MS = 5;

// The program record (allocation, filling, freeing) and the action library with the
// last action id. Its lock also orders the lifecycle's moves and the task start; the
// task copies what it runs under it.
struct program_t {
    std::unique_ptr<self_control_program_t> record;
    automatic_action_t actions[SELF_CONTROL_ACTIONS];
    int action_id = -1; // -1: nothing stored yet
};
module_state<program_t> s_program;
module_atomic<sc_state> s_state{sc_state::idle}; // written under s_program's lock, read freely

module_atomic<int> s_clock{0}; // ticks since the step (or the interval) began
module_atomic<int> s_interval{0};
module_atomic<int> s_step_index{0}; // written by the task only
module_atomic<bool> s_request_sent{false};
module_atomic<bool> s_thread_enabled{true};

// Last of the statics: its destructor ends a task still running while the state the
// task uses still exists.
bg_task s_self_devicecontrol_task;

void clock_reset() { s_clock = 0; }

// Lines found under the program's lock, logged in order once it is released.
enum class note_level { info, warn, error };
struct notes_t {
    std::vector<std::pair<note_level, std::string>> lines;

    void add(note_level level, const char *format, ...) RC_PRINTF(3, 4)
    {
        char text[256];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        lines.emplace_back(level, text);
    }
    void log() const
    {
        for (const auto &[level, text] : lines) {
            if (level == note_level::info)
                my_zlog_info("%s", text.c_str());
            else if (level == note_level::warn)
                my_zlog_warn("%s", text.c_str());
            else
                my_zlog_error("%s", text.c_str());
        }
    }
};

// Publishes an envelope on the device's own topic; how many brokers took it.
int publish(int message_type, cJSON *body)
{
    json_ptr doc = json_envelope(message_type, body);
    if (!doc) return 0;
    const std::string text = json_print(doc.get());
    return service_publish(mqtt_topic_pure_number(), text.c_str(), 0);
}

// Moves the lifecycle on by `event`; the actions left to the caller. Under the program's lock.
unsigned fire_locked(sc_event event)
{
    const sc_step step = self_control_next(s_state.load(), event);
    if (self_control_state_on(s_state.load()) && !self_control_state_on(step.next))
        flight_emit(flight_ev::program, 0);
    s_state = step.next;
    return step.actions;
}

// The switch-on: the first one starts the task thread and allocates the program record.
// False (noted) when that cannot be done; the state then stays. Under the program's lock.
bool switch_on_locked(program_t &prog, notes_t &notes)
{
    const sc_step step = self_control_next(s_state.load(), sc_event::switch_on);
    if (step.actions & SC_REFUSE) {
        notes.add(note_level::error, "self control closed, not started again");
        return false;
    }
    if (step.actions & SC_START_TASK) {
        if (!prog.record) {
            prog.record.reset(new (std::nothrow) self_control_program_t{});
            if (!prog.record) {
                notes.add(note_level::error, "self control program: no memory");
                return false;
            }
        }
        // The task's first look at the state waits for this lock: it sees the switch-on.
        if (s_thread_enabled &&
            s_self_devicecontrol_task.start(self_device_control_task_function) != bg_start::started) {
            notes.add(note_level::error, "self control thread_pool_init failed");
            return false;
        }
    }
    if (step.actions & SC_RESET_CLOCK) clock_reset();
    if (!self_control_state_on(s_state.load()) && self_control_state_on(step.next))
        flight_emit(flight_ev::program, 1);
    s_state = step.next;
    notes.add(note_level::info, "open device auto");
    return true;
}

// Copies up to 100 integers of a JSON array into `out`; the index of the last one
// copied, or -1 when none. Elements that are not numbers read as 0.
int copy_array(const cJSON *array, int32_t *out)
{
    int last = -1;
    int i = 0;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, array)
    {
        if (i == SELF_CONTROL_STEPS) break;
        out[i] = json_number_to_int(item);
        last = i++;
    }
    return last;
}

// Takes the step parameters of a 2025 body. Under the program's lock, record present.
void store_parameters_locked(program_t &prog, cJSON *body, notes_t &notes)
{
    self_control_program_t &p = *prog.record;
    const cJSON *interval = cJSON_GetObjectItem(body, "interval");
    if (cJSON_IsNumber(interval))
        s_interval = json_number_to_int(interval);
    else
        notes.add(note_level::warn, "self control: interval missing or not a number, kept %d ms",
                  s_interval.load());

    p.last_step = 0;
    const cJSON *id_run = cJSON_GetObjectItem(body, "id_run");
    if (cJSON_IsArray(id_run)) {
        const int last = copy_array(id_run, p.id_run);
        p.last_step = last < 0 ? 0 : last;
        for (int i = 0; i <= last; ++i)
            if (p.id_run[i] < 0 || p.id_run[i] >= SELF_CONTROL_ACTIONS)
                notes.add(note_level::warn,
                          "self control: step %d action id %d outside 0..99, the step runs no action", i,
                          p.id_run[i]);
    }
    const cJSON *run_cool = cJSON_GetObjectItem(body, "run_cool");
    if (cJSON_IsArray(run_cool)) copy_array(run_cool, p.run_cool);
    const cJSON *timed_run = cJSON_GetObjectItem(body, "timed_run");
    if (cJSON_IsArray(timed_run)) copy_array(timed_run, p.timed_run);
}

// Stores one "config" entry of a 2026 body. Under the program's lock.
void store_action_locked(program_t &prog, const cJSON *entry, int index, notes_t &notes)
{
    const cJSON *id_item = cJSON_GetObjectItemCaseSensitive(entry, "action_id");
    if (!cJSON_IsNumber(id_item)) {
        notes.add(note_level::warn, "self control: config entry %d without a numeric action_id, skipped", index);
        return;
    }
    const int id = json_number_to_int(id_item);
    if (id < 0 || id >= SELF_CONTROL_ACTIONS) {
        notes.add(note_level::warn, "self control: action id %d outside 0..99, skipped", id);
        return;
    }
    prog.action_id = id;
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(entry, "action");
    if (!cJSON_IsArray(action) || cJSON_GetArraySize(action) == 0) return;
    automatic_action_t &record = prog.actions[id];
    int stored = 0;
    int j = 0;
    const cJSON *command = nullptr;
    cJSON_ArrayForEach(command, action)
    {
        if (j++ == SELF_CONTROL_COMMANDS) break;
        const cJSON *combination = cJSON_GetObjectItemCaseSensitive(command, "combination");
        const cJSON *speed = cJSON_GetObjectItemCaseSensitive(command, "speed");
        if (!cJSON_IsNumber(combination) || !cJSON_IsNumber(speed)) {
            notes.add(note_level::warn,
                      "self control: action %d command %d without numeric combination and speed, skipped", id,
                      j - 1);
            continue;
        }
        record.combination[stored] = json_number_to_int(combination);
        record.speed[stored] = json_number_to_int(speed);
        ++stored;
    }
    record.count = stored;
}

void run_action(int id)
{
    if (id < 0 || id >= SELF_CONTROL_ACTIONS) return; // refused when the step list was stored
    const automatic_action_t action = s_program.with([&](const program_t &prog) { return prog.actions[id]; });
    for (int j = 0; j < action.count; ++j) {
        if (action.speed[j] > 2) {
            valt_t record{0, action.combination[j], action.speed[j]};
            device_walk_control(&record);
        } else {
            device_gpio_control(action.combination[j], action.speed[j]);
        }
    }
}

} // namespace

void receive_self_contorl_mqtt(cJSON *body)
{
    if (body == nullptr) {
        my_zlog_error("JSON error!");
        return;
    }
    const cJSON *item = cJSON_GetObjectItem(body, "switch_status");
    if (!cJSON_IsNumber(item)) {
        my_zlog_error("Invalid switch_status!");
        return;
    }
    const int status = json_number_to_int(item);
    if (status == 0) {
        set_self_control_index(0);
        my_zlog_info("close device auto");
        return;
    }
    notes_t notes;
    const bool stored = s_program.with([&](program_t &prog) {
        if (status == 1) {
            if (!switch_on_locked(prog, notes)) return false;
        } else if (!prog.record) {
            notes.add(note_level::warn, "self control: switch_status %d before the first switch-on, ignored",
                      status);
            return false;
        }
        store_parameters_locked(prog, body, notes);
        return true;
    });
    notes.log();
    if (stored) send_self_contorl_mqtt();
}

void receive_self_contorl_date_mqtt(cJSON *body)
{
    if (body == nullptr) {
        my_zlog_error("JSON error!");
        return;
    }
    const cJSON *item = cJSON_GetObjectItem(body, "switch_status");
    if (item == nullptr) return;
    const int status = json_number_to_int(item); // a non-number reads as 0
    notes_t notes;
    s_program.with([&](program_t &prog) {
        if (status == 1) {
            const cJSON *config = cJSON_GetObjectItem(body, "config");
            if (!cJSON_IsArray(config)) return;
            int index = 0;
            const cJSON *entry = nullptr;
            cJSON_ArrayForEach(entry, config)
            {
                if (index == SELF_CONTROL_ACTIONS) break;
                store_action_locked(prog, entry, index++, notes);
            }
        } else if (status == 0) {
            if (prog.action_id < 0) {
                notes.add(note_level::warn, "self control: no action stored yet, nothing to clear");
                return;
            }
            prog.actions[prog.action_id] = automatic_action_t{};
        }
    });
    notes.log();
}

void send_self_contorl_mqtt()
{
    cJSON *body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "cmd", "device_mycontrol");
    cJSON_AddNumberToObject(body, "switch_reply_status", get_self_control_index());
    publish(3018, body);
}

static int send_request()
{
    cJSON *body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "cmd", "device_control_demand_date");
    cJSON_AddNumberToObject(body, "status", 1);
    return publish(3019, body);
}

void send_self_contorl_date_mqtt() { send_request(); }

int get_device_self_control_configuration_initialization()
{
    if (s_request_sent) return -1;
    // Only a request a broker took counts; otherwise the next heartbeat tries again.
    if (send_request() <= 0) return -1;
    s_request_sent = true;
    return 0;
}

bool self_control_configuration_requested() { return s_request_sent.load(); }

void set_self_control_index(uint8_t on)
{
    notes_t notes;
    s_program.with([&](program_t &prog) {
        if (on != 0)
            switch_on_locked(prog, notes);
        else
            fire_locked(sc_event::switch_off);
    });
    notes.log();
}

uint8_t get_self_control_index() { return self_control_state_on(s_state.load()) ? 1 : 0; }
sc_state self_control_state() { return s_state.load(); }

void set_self_control_time_countfuntion()
{
    // A reset between the load and the store wins: the count starts again from 0.
    int count = s_clock.load();
    int next = 0;
    do {
        next = count + 1 > SELF_CONTROL_CLOCK_MAX - 1 ? SELF_CONTROL_CLOCK_MAX : count + 1;
    } while (!s_clock.compare_exchange_strong(count, next));
}

void self_device_control_task()
{
    int i = s_step_index.load();
    const int last_step =
        s_program.with([](const program_t &prog) { return prog.record ? prog.record->last_step : -1; });
    if (last_step < 0) return;
    // 64-bit: the stored times are any int32 the cloud sent, and their sum must not wrap.
    int64_t t = int64_t(s_clock.load()) * SELF_CONTROL_TICK_MS;
    if (i > last_step) {
        if (t < s_interval.load()) return;
        clock_reset();
        i = 0;
        s_step_index = 0;
        flight_emit(flight_ev::program_step, 0);
        t = 0;
    }
    int64_t cool = 0, end = 0;
    int action_id = -1;
    const bool present = s_program.with([&](const program_t &prog) {
        if (!prog.record) return false;
        const self_control_program_t &p = *prog.record;
        cool = p.run_cool[i];
        end = cool + p.timed_run[i];
        action_id = p.id_run[i];
        return true;
    });
    if (!present) return;
    if (t <= cool && t <= end) return; // resting
    if (cool < t && t <= end) {
        run_action(action_id);
        return;
    }
    device_stop();
    clock_reset();
    s_step_index = i + 1;
    flight_emit(flight_ev::program_step, i + 1);
}

void self_device_control_task_function(const std::stop_token &st)
{
    bg_task &task = s_self_devicecontrol_task;
    while (!app_stopping() && !st.stop_requested()) {
        const unsigned actions = s_program.with([](program_t &) { return fire_locked(sc_event::tick); });
        if (actions & SC_END_TASK) break;
        if (actions & SC_RUN_PASS) {
            self_device_control_task();
            task.sleep_ms(st, PASS_PAUSE_MS);
            continue;
        }
        if (actions & SC_STOP_VEHICLE) device_stop();
        task.sleep_ms(st, OFF_SLEEP_MS);
    }
    s_program.with([](program_t &prog) {
        fire_locked(sc_event::close); // also when the agent's stop ended the loop: no restart
        prog.record.reset();
    });
}

void self_control_thread_close()
{
    // Also when the switch is off: a started task idles and must end before exit.
    s_program.with([](program_t &) { fire_locked(sc_event::close); });
    s_self_devicecontrol_task.close(); // wakes it and waits for its end
    s_program.with([](program_t &prog) { prog.record.reset(); });
}

int self_control_time_count() { return s_clock.load(); }
int self_control_step_index() { return s_step_index.load(); }
int self_control_interval() { return s_interval.load(); }

automatic_action_t self_control_action(int id)
{
    if (id < 0 || id >= SELF_CONTROL_ACTIONS) return automatic_action_t{};
    return s_program.with([&](const program_t &prog) { return prog.actions[id]; });
}

bool self_control_program(self_control_program_t *out)
{
    return s_program.with([&](const program_t &prog) {
        if (!prog.record) return false;
        *out = *prog.record;
        return true;
    });
}

void self_control_set_thread_enabled(bool enabled) { s_thread_enabled = enabled; }

void self_control_reset_for_tests()
{
    self_control_thread_close();
    s_program.renew();
    s_state.renew();
    s_clock.renew();
    s_interval.renew();
    s_step_index.renew();
    s_request_sent.renew();
    s_thread_enabled.renew();
    s_self_devicecontrol_task.reopen();
}
