// The sink of the models' own samples (see model_report.h).
#include "devcontrol/model_report.h"
#include "platform/module_state.h"

#include <atomic>

namespace {

module_atomic<model_sample_sink_fn> s_sink{nullptr};

} // namespace

void model_report_set_sink(model_sample_sink_fn sink) { s_sink = sink; }

void model_report(const model_sample_t &sample)
{
    if (model_sample_sink_fn sink = s_sink.load()) sink(sample);
}
