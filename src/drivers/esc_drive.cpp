#include "drivers/esc_drive.h"

#include <algorithm>
#include <climits>

#include "platform/gpio.h"

namespace {

constexpr int NEUTRAL = 75;

int output_value(const esc_output_t &out, const drive_axes_t &axes, int grade)
{
    if (out.curve == nullptr) return NEUTRAL;
    const int base = out.base == 'F' ? axes.front_val : out.base == 'T' ? axes.steering_val : 0;
    // In 64 bits: a command value near the int limits must not overflow the sum.
    const long long u = static_cast<long long>(base) + (out.with_grade ? grade : 0) + out.offset;
    return esc_curve(*out.curve, static_cast<int>(std::clamp<long long>(u, INT_MIN, INT_MAX)));
}

} // namespace

int esc_curve(const esc_curve_t &curve, int u)
{
    if (u <= 49) return NEUTRAL;
    if (u <= 60) return curve.band50;
    if (u <= curve.band61_last) return curve.band61;
    const int steps = (u - 70) / 10;
    return curve.step > 0 ? std::min(curve.base + steps, 95) : std::max(curve.base - steps, 55);
}

int esc_model_grade(const esc_model_t &model, int type)
{
    return (type >= 0 && type < model.grade_count) ? model.grades[type] : model.grade_default;
}

void esc_drive(esc_drive_state_t &state, const esc_model_t &model, const valt_t *v)
{
    if (v == nullptr) return;
    std::lock_guard<std::mutex> g(state.lock);
    drive_axes_update(state.axes, *v); // other modes: recomputed from the stored state
    const int grade = esc_model_grade(model, v->type);
    const esc_combination_t &row = model.table[state.axes.front_t][state.axes.steering_t];
    const int pin21 = output_value(row.pin21, state.axes, grade);
    const int pin2 = output_value(row.pin2, state.axes, grade);
    if (row.pin2_first) {
        wpi::pwmWrite(2, pin2);
        wpi::pwmWrite(21, pin21);
    } else {
        wpi::pwmWrite(21, pin21);
        wpi::pwmWrite(2, pin2);
    }
}

void esc_drive_neutral()
{
    wpi::pwmWrite(21, NEUTRAL);
    wpi::pwmWrite(2, NEUTRAL);
}

void esc_drive_state_t::renew()
{
    std::lock_guard<std::mutex> g(lock);
    axes = {};
}
