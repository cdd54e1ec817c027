// Two speed controllers on hardware PWM 21 and 2 (tanks and ship 0301): one curve
// shape with per-model values, and the drive that turns the remembered throttle and
// turn into the two outputs through a model's combination table.
#pragma once

#include <mutex>

#include "devcontrol/valt.h"
#include "drivers/drive_axes.h"
#include "platform/module_state.h"

// A controller curve (75 = neutral): 75 up to u = 49, band50 for 50..60, band61 for
// 61..band61_last, above that base moved one step per 10 of (u - 70), truncated, toward
// 95 (step +1) or 55 (step -1) and held there.
struct esc_curve_t {
    int band50;
    int band61;
    int band61_last; // at least 70
    int base;
    int step; // +1 or -1
};

int esc_curve(const esc_curve_t &curve, int u);

// One output of a combination: curve(base + (grade when with_grade) + offset), or 75
// when curve is null. base 'F' = stored throttle amount, 'T' = stored turn amount,
// '0' = none.
struct esc_output_t {
    const esc_curve_t *curve;
    char base;
    bool with_grade;
    int offset;
};

// An output held at neutral.
inline constexpr esc_output_t ESC_NEUTRAL{nullptr, 0, false, 0};

// The two outputs for one (throttle state, turn state) combination.
struct esc_combination_t {
    esc_output_t pin21;
    esc_output_t pin2;
    bool pin2_first; // write pin 2 before pin 21
};

// What distinguishes one model's drive.
struct esc_model_t {
    const int *grades; // type -> grade
    int grade_count;
    int grade_default;             // grade of any other type, also negative ones
    esc_combination_t table[3][3]; // [throttle state][turn state]
};

// The grade of a record's type.
int esc_model_grade(const esc_model_t &model, int type);

// One model's remembered throttle and turn. Changed only under `lock`, together with
// the two writes it leads to: commands of two brokers at once never mix the throttle
// of one with the turn of the other.
// It registers itself: renewing the module states (tests) clears it.
struct esc_drive_state_t final : renewable {
    std::mutex lock; // protects axes
    drive_axes_t axes;

    void renew() override;
};

// Updates the state from (mode, val) and writes both outputs from the combination.
void esc_drive(esc_drive_state_t &state, const esc_model_t &model, const valt_t *v);

// Neutral: 75 to pin 21, then to pin 2; no state changes.
void esc_drive_neutral();
