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

// The simulated bus, used from several threads.
struct sim_bus_t {
    bool open = false;
    uint8_t selected = 0;
    ads1115_sim ads;
    std::vector<std::string> ops;
    int fail_writes = 0;
    int fail_reads = 0;
};
module_state<sim_bus_t> s_sim;

// The four inputs' voltages, read from the simulated board before the bus lock is taken.
struct inputs_t {
    double volts[4];
};
inputs_t read_inputs()
{
    inputs_t in{};
    for (int c = 0; c < 4; ++c) in.volts[c] = sim_adc_volts(c);
    return in;
}

// Input voltage the MUX code selects: 0..3 differential pairs, 4..7 AINx against ground.
double mux_volts(const inputs_t &in, int mux)
{
    switch (mux) {
    case 0:
        return in.volts[0] - in.volts[1];
    case 1:
        return in.volts[0] - in.volts[3];
    case 2:
        return in.volts[1] - in.volts[3];
    case 3:
        return in.volts[2] - in.volts[3];
    default:
        return in.volts[mux - 4];
    }
}

void convert(ads1115_sim &ads, const inputs_t &in)
{
    int mux = (ads.config >> 12) & 0x7;
    int pga = (ads.config >> 9) & 0x7;
    double counts = std::round(mux_volts(in, mux) / s_pga_full_scale[pga] * 32768.0);
    if (counts > 32767.0) counts = 32767.0;
    if (counts < -32768.0) counts = -32768.0;
    ads.conversion = static_cast<int16_t>(counts);
}

uint16_t *reg_at(ads1115_sim &ads, uint8_t pointer)
{
    switch (pointer & 0x3) {
    case 1:
        return &ads.config;
    case 2:
        return &ads.lo_thresh;
    case 3:
        return &ads.hi_thresh;
    default:
        return nullptr; // the conversion register is read-only
    }
}

void record_locked(sim_bus_t &bus, std::string op)
{
    if (bus.ops.size() >= SIM_I2C_OPS_LIMIT)
        bus.ops.erase(bus.ops.begin(), bus.ops.begin() + SIM_I2C_OPS_LIMIT / 2);
    bus.ops.push_back(std::move(op));
}

std::string op_text(uint8_t selected, const char *what, const uint8_t *data, size_t len, bool failed)
{
    char part[8];
    std::string text = what;
    std::snprintf(part, sizeof part, " 0x%02x", selected);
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
    s_sim.with([](sim_bus_t &bus) {
        bus.open = true;
        bus.selected = 0;
    });
    return SIM_HANDLE;
}

void sim_i2c_close(int handle)
{
    if (handle != SIM_HANDLE) return;
    s_sim.with([](sim_bus_t &bus) {
        bus.open = false;
        bus.selected = 0;
    });
}

int sim_i2c_select(int handle, uint8_t addr)
{
    return s_sim.with([&](sim_bus_t &bus) {
        if (!bus.open || handle != SIM_HANDLE) return -1;
        bus.selected = addr;
        char text[24];
        std::snprintf(text, sizeof text, "select 0x%02x", addr);
        record_locked(bus, text);
        return 0;
    });
}

long sim_i2c_write(int handle, const uint8_t *data, size_t len)
{
    // Only a configuration write can start a conversion.
    const inputs_t in = len >= 3 && (data[0] & 0x3) == 1 ? read_inputs() : inputs_t{};
    return s_sim.with([&](sim_bus_t &bus) -> long {
        bool nack = !bus.open || handle != SIM_HANDLE || bus.selected != ADS1115_ADDR || len == 0;
        if (!nack && bus.fail_writes > 0) {
            --bus.fail_writes;
            nack = true;
        }
        record_locked(bus, op_text(bus.selected, "write", data, len, nack));
        if (nack) return -1;

        ads1115_sim &ads = bus.ads;
        ads.pointer = data[0] & 0x3;
        if (len >= 3) {
            uint16_t value = static_cast<uint16_t>((data[1] << 8) | data[2]);
            if (uint16_t *reg = reg_at(ads, ads.pointer)) *reg = value;
            if (ads.pointer == 1) {
                // OS=1 starts a single-shot conversion; continuous mode (MODE=0) converts too.
                if ((value & 0x8000) || !(value & 0x0100)) convert(ads, in);
                ads.config = static_cast<uint16_t>(value & 0x7FFF);
            }
        }
        return static_cast<long>(len);
    });
}

long sim_i2c_read(int handle, uint8_t *buf, size_t len)
{
    const inputs_t in = read_inputs(); // continuous mode converts on every read
    return s_sim.with([&](sim_bus_t &bus) -> long {
        bool nack = !bus.open || handle != SIM_HANDLE || bus.selected != ADS1115_ADDR;
        if (!nack && bus.fail_reads > 0) {
            --bus.fail_reads;
            nack = true;
        }
        char what[32];
        std::snprintf(what, sizeof what, "read 0x%02x %zu%s", bus.selected, len, nack ? " failed" : "");
        record_locked(bus, what);
        if (nack) return -1;

        ads1115_sim &ads = bus.ads;
        uint16_t value;
        if (ads.pointer == 0) {
            if (!(ads.config & 0x0100)) convert(ads, in); // continuous mode keeps converting
            value = static_cast<uint16_t>(ads.conversion);
        } else if (ads.pointer == 1) {
            value = static_cast<uint16_t>(ads.config | 0x8000); // OS reads 1: not converting
        } else {
            value = *reg_at(ads, ads.pointer);
        }
        // The device repeats the register's two bytes for longer reads.
        for (size_t i = 0; i < len; ++i)
            buf[i] = static_cast<uint8_t>((i % 2 == 0) ? (value >> 8) : (value & 0xFF));
        return static_cast<long>(len);
    });
}

std::vector<std::string> sim_i2c_take_ops()
{
    return s_sim.with([](sim_bus_t &bus) {
        std::vector<std::string> ops;
        ops.swap(bus.ops);
        return ops;
    });
}

void sim_i2c_reset()
{
    s_sim.with([](sim_bus_t &bus) {
        bus.ads = ads1115_sim{};
        bus.ops.clear();
        bus.fail_writes = 0;
        bus.fail_reads = 0;
    });
}

void sim_i2c_fail_writes(int count)
{
    s_sim.with([&](sim_bus_t &bus) { bus.fail_writes = count; });
}

void sim_i2c_fail_reads(int count)
{
    s_sim.with([&](sim_bus_t &bus) { bus.fail_reads = count; });
}
