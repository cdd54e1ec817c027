#include "drivers/car_steering_common.h"

#include <algorithm>

#include "platform/gpio.h"

// Back to the start state: centred, still, no source. Caller holds s.hw_mutex.
static void state_clear_locked(car_steering_state_t &s)
{
    s.target_angle = 90;
    s.current_angle = 90;
    s.control_source = 0;
    s.target_speed = 0;
    s.current_speed = 0;
    s.speed_mode = 0;
    s.steering_mode = 0;
    s.steering_cmd_timeout = 0;
    s.speed_timeout = 0;
    s.steering_timeout = 0;
}

void car_steering_stop(car_steering_state_t &s, const car_steering_ops_t &ops)
{
    std::lock_guard<std::mutex> lock(s.hw_mutex);
    state_clear_locked(s);
    ops.stop_outputs();
}

void car_steering_direct(car_steering_state_t &s, const car_steering_ops_t &ops, const valt_t *v)
{
    if (v == nullptr) return;
    std::lock_guard<std::mutex> lock(s.hw_mutex);
    // A direct command ends steering-wheel control at once.
    s.current_speed = 0;
    s.control_source = 1;
    s.speed_timeout = 0;
    s.steering_timeout = 0;
    ops.direct(*v);
}

void car_steering_message(car_steering_state_t &s, const car_steering_ops_t &ops, const valt_t *v)
{
    if (v == nullptr) return;
    std::lock_guard<std::mutex> lock(s.hw_mutex);
    // 200 ticks (about 5 s) without a wheel message stop the car.
    s.control_source = 2;
    s.speed_timeout = 200;
    s.steering_timeout = 200;

    const int mode = v->mode;
    const int val = v->val;
    if (mode == 1 || mode == 2) {
        s.speed_mode = mode;
        if (val < 50) {
            s.target_speed = 0;
            s.current_speed = 0;
            s.speed_mode = 0;
            ops.drive_rest();
        } else if (mode == 1) {
            s.target_speed = val <= 200 ? val - 40 : 160;
        } else {
            // 50 <= val <= 200 here: no overflow, and the goal stays positive.
            s.target_speed = val <= 200 ? (3 * val - 120) / 4 : 80;
        }
    } else if (mode == 3 || mode == 4) {
        if (val != 0) {
            s.target_angle = std::clamp(val, 0, 180);
            s.steering_mode = mode;
            s.steering_cmd_timeout = 60; // a held wheel repeats within about 1.5 s
        } else {
            s.target_angle = 90;
            s.current_angle = 90;
            s.steering_mode = 0;
            s.steering_cmd_timeout = 0;
            wpi::pwmWrite(2, 75); // centre the servo at once
        }
    }
}

static void car_steering_speed_step(car_steering_state_t &s, const car_steering_ops_t &ops)
{
    if (s.speed_mode == 1 || s.speed_mode == 2) {
        const int goal = s.speed_mode == 1 ? s.target_speed : s.target_speed * 6 / 10;
        // Steps are not clipped at the goal: an odd goal is circled within a few units.
        if (s.current_speed < goal)
            s.current_speed += 5;
        else if (s.current_speed > goal)
            s.current_speed -= 6;
        if (s.current_speed <= 0)
            ops.speed_zero();
        else
            ops.speed_out(s.speed_mode, s.current_speed);
    } else if (s.speed_mode == 0) {
        if (s.current_speed > 0) s.current_speed = std::max(s.current_speed - 6, 0);
        ops.coast_out(s.current_speed);
    }
}

bool car_steering_tick(car_steering_state_t &s, const car_steering_ops_t &ops)
{
    std::lock_guard<std::mutex> lock(s.hw_mutex);
    if (s.control_source != 2) return false;

    s.speed_timeout -= 1;
    if (s.speed_timeout <= 0) {
        s.current_speed = 0;
        ops.drive_rest();
        if (s.steering_timeout <= 0) {
            s.control_source = 0;
            return false;
        }
    } else {
        car_steering_speed_step(s, ops);
    }

    s.steering_timeout -= 1;
    if (s.steering_timeout <= 0) {
        if (s.speed_timeout <= 0) s.control_source = 0;
        s.steering_mode = 0;
        s.target_angle = 90;
        return s.control_source == 2;
    }

    bool recentre = s.steering_cmd_timeout <= 0;
    if (!recentre) {
        s.steering_cmd_timeout -= 1;
        recentre = s.steering_cmd_timeout == 0;
    }
    int goal = 90;
    int step = 90;
    if (recentre) {
        s.target_angle = 90;
        s.steering_mode = 0;
    } else {
        // The wheel's 0..180 maps onto +-37 degrees around the centre.
        const int c = std::clamp(s.target_angle, 0, 180);
        if (s.steering_mode == 3) {
            goal = 90 + (37 * c) / 180;
            step = 60;
        } else if (s.steering_mode == 4) {
            goal = 90 - (37 * c) / 180;
            step = 60;
        }
    }
    if (s.current_angle < goal)
        s.current_angle = std::min(s.current_angle + step, goal);
    else if (s.current_angle > goal)
        s.current_angle = std::max(s.current_angle - step, goal);
    s.current_angle = std::clamp(s.current_angle, 0, 180);
    wpi::pwmWrite(2, ops.servo(s.current_angle));
    return true;
}

int car_steering_source(car_steering_state_t &s)
{
    std::lock_guard<std::mutex> lock(s.hw_mutex);
    return s.control_source;
}

void car_steering_state_t::renew()
{
    std::lock_guard<std::mutex> lock(hw_mutex);
    state_clear_locked(*this);
}
