// Simulated I2C bus with one ADS1115 (see i2c_sim.h).
#include "sensors/i2c_sim.h"

#include "platform/gpio_sim.h"
#include "platform/module_state.h"

#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

constexpr uint8_t ADS1115_ADDR = 0x48;
constexpr int SIM_HANDLE = 1;

// Full-scale range in volts for each PGA code (codes 5..7 are all +-0.256 V).
constexpr double s_pga_full_scale[8] = {6.144, 4.096, 2.048, 1.024, 0.512, 0.256, 0.256, 0.256};

struct ads1115_sim {
    uint8_t pointer = 0;
    uint16_t config = 0x8583; // power-on default
    int16_t conversion = 0;
    uint16_t lo_thresh = 0x8000;
    uint16_t hi_thresh = 0x7FFF;
};

std::mutex s_sim_mutex; // the simulated bus is used from several threads
bool s_open = false;
uint8_t s_selected = 0;
ads1115_sim s_ads;
std::vector<std::string> s_ops;
int s_fail_writes = 0;
int s_fail_reads = 0;

// Input voltage the MUX code selects: 0..3 differential pairs, 4..7 AINx against ground.
double mux_volts(int mux)
{
    switch (mux) {
    case 0:
        return sim_adc_volts(0) - sim_adc_volts(1);
    case 1:
        return sim_adc_volts(0) - sim_adc_volts(3);
    case 2:
        return sim_adc_volts(1) - sim_adc_volts(3);
    case 3:
        return sim_adc_volts(2) - sim_adc_volts(3);
    default:
        return sim_adc_volts(mux - 4);
    }
}

void convert()
{
    int mux = (s_ads.config >> 12) & 0x7;
    int pga = (s_ads.config >> 9) & 0x7;
    double counts = std::round(mux_volts(mux) / s_pga_full_scale[pga] * 32768.0);
    if (counts > 32767.0) counts = 32767.0;
    if (counts < -32768.0) counts = -32768.0;
    s_ads.conversion = static_cast<int16_t>(counts);
}

uint16_t *reg_at(uint8_t pointer)
{
    switch (pointer & 0x3) {
    case 1:
        return &s_ads.config;
    case 2:
        return &s_ads.lo_thresh;
    case 3:
        return &s_ads.hi_thresh;
    default:
        return nullptr; // the conversion register is read-only
    }
}

void record_locked(std::string op)
{
    if (s_ops.size() >= SIM_I2C_OPS_LIMIT) s_ops.erase(s_ops.begin(), s_ops.begin() + SIM_I2C_OPS_LIMIT / 2);
    s_ops.push_back(std::move(op));
}

std::string op_text(const char *what, const uint8_t *data, size_t len, bool failed)
{
    char part[8];
    std::string text = what;
    std::snprintf(part, sizeof part, " 0x%02x", s_selected);
    text += part;
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(part, sizeof part, " %02x", data[i]);
        text += part;
    }
    if (failed) text += " failed";
    return text;
}

} // namespace

int sim_i2c_open()
{
    std::lock_guard<std::mutex> lock(s_sim_mutex);
    s_open = true;
    s_selected = 0;
    return SIM_HANDLE;
}

void sim_i2c_close(int handle)
{
    std::lock_guard<std::mutex> lock(s_sim_mutex);
    if (handle == SIM_HANDLE) {
        s_open = false;
        s_selected = 0;
    }
}

int sim_i2c_select(int handle, uint8_t addr)
{
    std::lock_guard<std::mutex> lock(s_sim_mutex);
    if (!s_open || handle != SIM_HANDLE) return -1;
    s_selected = addr;
    char text[24];
    std::snprintf(text, sizeof text, "select 0x%02x", addr);
    record_locked(text);
    return 0;
}

long sim_i2c_write(int handle, const uint8_t *data, size_t len)
{
    std::lock_guard<std::mutex> lock(s_sim_mutex);
    bool nack = !s_open || handle != SIM_HANDLE || s_selected != ADS1115_ADDR || len == 0;
    if (!nack && s_fail_writes > 0) {
        --s_fail_writes;
        nack = true;
    }
    record_locked(op_text("write", data, len, nack));
    if (nack) return -1;

    s_ads.pointer = data[0] & 0x3;
    if (len >= 3) {
        uint16_t value = static_cast<uint16_t>((data[1] << 8) | data[2]);
        if (uint16_t *reg = reg_at(s_ads.pointer)) *reg = value;
        if (s_ads.pointer == 1) {
            // OS=1 starts a single-shot conversion; continuous mode (MODE=0) converts too.
            if ((value & 0x8000) || !(value & 0x0100)) convert();
            s_ads.config = static_cast<uint16_t>(value & 0x7FFF);
        }
    }
    return static_cast<long>(len);
}

long sim_i2c_read(int handle, uint8_t *buf, size_t len)
{
    std::lock_guard<std::mutex> lock(s_sim_mutex);
    bool nack = !s_open || handle != SIM_HANDLE || s_selected != ADS1115_ADDR;
    if (!nack && s_fail_reads > 0) {
        --s_fail_reads;
        nack = true;
    }
    char what[32];
    std::snprintf(what, sizeof what, "read 0x%02x %zu%s", s_selected, len, nack ? " failed" : "");
    record_locked(what);
    if (nack) return -1;

    uint16_t value;
    if (s_ads.pointer == 0) {
        if (!(s_ads.config & 0x0100)) convert(); // continuous mode keeps converting
        value = static_cast<uint16_t>(s_ads.conversion);
    } else if (s_ads.pointer == 1) {
        value = static_cast<uint16_t>(s_ads.config | 0x8000); // OS reads 1: not converting
    } else {
        value = *reg_at(s_ads.pointer);
    }
    // The device repeats the register's two bytes for longer reads.
    for (size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>((i % 2 == 0) ? (value >> 8) : (value & 0xFF));
    return static_cast<long>(len);
}

std::vector<std::string> sim_i2c_take_ops()
{
    std::lock_guard<std::mutex> lock(s_sim_mutex);
    std::vector<std::string> ops;
    ops.swap(s_ops);
    return ops;
}

void sim_i2c_reset()
{
    std::lock_guard<std::mutex> lock(s_sim_mutex);
    s_ads = ads1115_sim{};
    s_ops.clear();
    s_fail_writes = 0;
    s_fail_reads = 0;
}

static module_renewal s_renewal_sim_i2c{nullptr, sim_i2c_reset};

void sim_i2c_fail_writes(int count)
{
    std::lock_guard<std::mutex> lock(s_sim_mutex);
    s_fail_writes = count;
}

void sim_i2c_fail_reads(int count)
{
    std::lock_guard<std::mutex> lock(s_sim_mutex);
    s_fail_reads = count;
}
