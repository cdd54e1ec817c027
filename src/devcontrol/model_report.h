// Samples a model reports of its own: the turret angle of a tank, the positions of a
// positioning base's tags. The driver hands a sample; the broker side owns the topics,
// the message shapes and the publishing (it installs the sink at start-up).
#pragma once

#include <cstdint>

enum class model_sample_kind {
    turret_angle, // angle
    tag_position, // tag, x, y
};

struct model_sample_t {
    model_sample_kind kind = model_sample_kind::turret_angle;
    double angle = 0.0; // degrees, two decimals
    int tag = 0;        // tag number 0..29
    uint16_t x = 0;
    uint16_t y = 0;
};

using model_sample_sink_fn = void (*)(const model_sample_t &sample);

// Where samples go from now on; null: nowhere (a sample is then dropped).
void model_report_set_sink(model_sample_sink_fn sink);
// Hands one sample to the sink.
void model_report(const model_sample_t &sample);
