// ADS1115 single-shot reading (see ads1115.h).
#include "sensors/ads1115.h"

#include "app/delay.h"
#include "modules/logger/mylog.h"
#include "sensors/hardware_iic.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {

constexpr uint8_t ADS1115_ADDR = 0x48;
constexpr uint8_t REG_CONVERSION = 0x00;
constexpr uint8_t REG_CONFIG = 0x01;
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
ticket_lock s_ads1115_mutex;

} // namespace

float ads1115_read_channel(unsigned channel)
{
    if (channel > 3) {
        my_zlog_warn("ADS1115: 无效的通道号 %d (应为 0-3)。\n", static_cast<int>(channel));
        return -1.0f;
    }
    // OS=1 (start), MUX=100b+channel (AINc against ground), PGA=000b (+-6.144 V),
    // MODE=1 (single shot); DR=100b (128 SPS), comparator disabled.
    const uint8_t config[2] = {static_cast<uint8_t>(0xC1 | (channel << 4)), 0x83};

    std::lock_guard<ticket_lock> lock(s_ads1115_mutex);
    if (hardware_iic_write(ADS1115_ADDR, REG_CONFIG, config, 2) != 0)
        my_zlog_error("ADS1115: 写入寄存器 0x%02X 失败。", REG_CONFIG);
    delay_ms(10); // one conversion at 128 SPS takes about 7.8 ms; the ready bit is not polled
    uint8_t raw[2] = {0, 0};
    if (hardware_iic_read(ADS1115_ADDR, REG_CONVERSION, raw, 2) != 0) {
        my_zlog_error("ADS1115: 读取转换寄存器失败。\n");
        return 0.0f;
    }
    int16_t count = static_cast<int16_t>((raw[0] << 8) | raw[1]);
    return static_cast<float>(count) * VOLTS_PER_COUNT;
}
