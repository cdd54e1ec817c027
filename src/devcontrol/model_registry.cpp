// The registry: the records of model_list.h, looked up by device id.
#include "devcontrol/model_registry.h"

#include "devcontrol/model_list.h"

namespace {

const device_model_t *const s_models[] = {RCAGENT_MODELS(RCAGENT_MODEL_ADDRESS)};

std::span<const device_model_t *const> s_in_use{s_models};

} // namespace

std::span<const device_model_t *const> model_registry() { return s_in_use; }

const device_model_t *model_find(int id)
{
    for (const device_model_t *m : s_in_use)
        if (m->id == id) return m;
    return nullptr;
}

void model_registry_use_for_tests(std::span<const device_model_t *const> models)
{
    s_in_use = models.empty() ? std::span<const device_model_t *const>{s_models} : models;
}
