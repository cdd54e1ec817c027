#include "drivers/ptz_common.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// Joystick shaping and filter constants.
constexpr float BOOST_BELOW = 0.22f;   // small deflections are boosted ...
constexpr float BOOST_GAIN = 1.28f;    // ... by this gain ...
constexpr float BOOST_OFFSET = 0.012f; // ... plus this offset
constexpr float LP_SLOWING = 0.72f;    // filter gain when the command drops
constexpr float LP_NORMAL = 0.34f;
constexpr float ACCEL_SCALE = 0.62f;
constexpr float BRAKE_GAIN = 2.6f; // faster change of rate when braking

} // namespace

int ptz_angle_to_register(float angle)
{
    if (!(angle >= 0.0f)) // also NaN
        return 25;
    if (angle > 270.0f) return 128;
    const float pulse_ms = angle * 0.0074074073f + 0.5f; // 0.5 ms + angle / 135 ms
    return static_cast<int>(pulse_ms / 20.0f * 1024.0f);
}

void ptz_servo_update(ptz_axis_t *a)
{
    const float d = a->target - a->position;
    const float dv = a->accel * PTZ_TICK_S;
    if (std::fabs(d) < 0.2f && std::fabs(a->velocity) < dv) {
        a->position = a->target;
        a->velocity = 0.0f;
        return;
    }
    const float braking = a->velocity * a->velocity / (2.0f * a->accel);
    float desired = 0.0f;
    if (std::fabs(d) > braking) desired = d > 0.0f ? a->max_speed : -a->max_speed;
    if (desired > a->velocity) {
        a->velocity += dv;
        if (a->velocity > desired && desired >= 0.0f) a->velocity = desired;
    } else if (desired < a->velocity) {
        a->velocity -= dv;
        if (a->velocity < desired && desired <= 0.0f) a->velocity = desired;
    }
    a->position += a->velocity * PTZ_TICK_S;
    if (a->position < a->min) {
        a->position = a->min;
        a->velocity = 0.0f;
    } else if (a->position > a->max) {
        a->position = a->max;
        a->velocity = 0.0f;
    }
}

float ptz_shape_stick(float s)
{
    const float mag = std::fabs(s);
    if (mag < PTZ_DEAD_ZONE) return 0.0f;
    float m = (mag - PTZ_DEAD_ZONE) / (1.0f - PTZ_DEAD_ZONE);
    if (m > 1.0f) {
        m = 1.0f;
    } else if (m > 0.0f && m < BOOST_BELOW) {
        m = m * BOOST_GAIN + BOOST_OFFSET;
        if (m > 1.0f) m = 1.0f;
    }
    return s < 0.0f ? -m : m;
}

void ptz_joystick_axis_step(ptz_axis_t *axis, float command, float accel, float *filtered, float *rate)
{
    float f = *filtered;
    const float k = std::fabs(command) < std::fabs(f) - 0.05f ? LP_SLOWING : LP_NORMAL;
    f += (command - f) * k;
    *filtered = f;

    float step = accel * ACCEL_SCALE * PTZ_TICK_S;
    float r = *rate;
    if (std::fabs(f) < std::fabs(r) - 0.3f) step *= BRAKE_GAIN;
    if (r < f)
        r = (f - r > step) ? r + step : f;
    else if (r > f)
        r = (r - f > step) ? r - step : f;
    *rate = r;

    float p = axis->position + r * PTZ_TICK_S;
    if (p < axis->min)
        p = axis->min;
    else if (p > axis->max)
        p = axis->max;
    axis->position = p;
    axis->target = p;
}

bool ptz_parse_float_item(const cJSON *obj, const char *key, float *out)
{
    const cJSON *item = cJSON_GetObjectItem(obj, key);
    if (item == nullptr) return false;
    float value = 0.0f;
    if (cJSON_IsNumber(item)) {
        value = static_cast<float>(item->valuedouble);
    } else if (cJSON_IsString(item) && item->valuestring != nullptr) {
        const char *text = item->valuestring;
        char *end = nullptr;
        errno = 0;
        value = std::strtof(text, &end);
        if (end == text || *end != '\0' || errno == ERANGE) return false;
    } else {
        return false;
    }
    // "nan", "inf" and 1e999 would make every later angle undefined.
    if (!std::isfinite(value)) return false;
    *out = value;
    return true;
}
