// ADS1115 single-shot reading (see ads1115.h).
#include "sensors/ads1115.h"

#include "modules/logger/mylog.h"
#include "platform/delay.h"
#include "sensors/hardware_iic.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {

constexpr uint8_t ADS1115_ADDR = 0x48;
constexpr uint8_t REG_CONVERSION = 0x00;
constexpr uint8_t REG_CONFIG = 0x01;
// Configuration register fields (most significant bit first): OS, MUX[2:0], PGA[2:0],
// MODE, DR[2:0], COMP_MODE, COMP_POL, COMP_LAT, COMP_QUE[1:0].
constexpr unsigned CONFIG_OS_SHIFT = 15;      // 1: start a single conversion
constexpr unsigned CONFIG_MUX_SHIFT = 12;     // input multiplexer
constexpr unsigned CONFIG_PGA_SHIFT = 9;      // full-scale range
constexpr unsigned CONFIG_MODE_SHIFT = 8;     // 1: single shot, then power down
constexpr unsigned CONFIG_DR_SHIFT = 5;       // data rate
constexpr unsigned CONFIG_COMP_QUE_SHIFT = 0; // comparator queue; 3 disables it
constexpr unsigned MUX_AIN0_GND = 0b100;      // AINc against ground is 0b100 + c
constexpr unsigned PGA_6144MV = 0b000;        // +-6.144 V
constexpr unsigned DR_128SPS = 0b100;
constexpr unsigned COMP_QUE_DISABLE = 0b11;
// One count at +-6.144 V full scale: 6.144 / 32768 V.
constexpr float VOLTS_PER_COUNT = 6.144f / 32768.0f;

// Held across configuration write, conversion wait and conversion read, so that a reader
// of another channel cannot start its conversion in between and swap the result. Readers
// are served in arrival order: the turret limit task reads back to back, and a plain
// mutex could let it keep the converter from the heartbeat for many readings.
class ticket_lock {
public:
    void lock()
    {
        std::unique_lock<std::mutex> guard(mutex_);
        const unsigned long ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++serving_;
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    unsigned long next_ = 0;
    unsigned long serving_ = 0;
};
// Protects the converter itself: one configure-wait-read sequence at a time. No value
// of ours is behind it (so nothing to renew for tests).
ticket_lock s_converter_turn;

} // namespace

uint16_t ads1115_config_word(unsigned channel)
{
    return static_cast<uint16_t>(1u << CONFIG_OS_SHIFT | (MUX_AIN0_GND + (channel & 3u)) << CONFIG_MUX_SHIFT |
                                 PGA_6144MV << CONFIG_PGA_SHIFT | 1u << CONFIG_MODE_SHIFT |
                                 DR_128SPS << CONFIG_DR_SHIFT | COMP_QUE_DISABLE << CONFIG_COMP_QUE_SHIFT);
}

ads1115_reading ads1115_read_channel(unsigned channel)
{
    if (channel > 3) {
        my_zlog_warn("ADS1115: 无效的通道号 %d (应为 0-3)。\n", static_cast<int>(channel));
        return {ADS1115_BAD_CHANNEL, 0.0f};
    }
    const uint16_t word = ads1115_config_word(channel);
    const uint8_t config[2] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word & 0xFF)};

    std::lock_guard<ticket_lock> lock(s_converter_turn);
    if (hardware_iic_write(ADS1115_ADDR, REG_CONFIG, config, 2) != 0)
        my_zlog_error("ADS1115: 写入寄存器 0x%02X 失败。", REG_CONFIG);
    delay_ms(10); // one conversion at 128 SPS takes about 7.8 ms; the ready bit is not polled
    uint8_t raw[2] = {0, 0};
    if (hardware_iic_read(ADS1115_ADDR, REG_CONVERSION, raw, 2) != 0) {
        my_zlog_error("ADS1115: 读取转换寄存器失败。\n");
        return {ADS1115_READ_FAILED, 0.0f};
    }
    int16_t count = static_cast<int16_t>((raw[0] << 8) | raw[1]);
    return {ADS1115_OK, static_cast<float>(count) * VOLTS_PER_COUNT};
}
