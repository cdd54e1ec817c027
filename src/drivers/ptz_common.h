// Pan-tilt heads: the per-model motion table and the single-precision
// arithmetic of both motion modes (button steps and joystick speeds). Angles in
// degrees (servo range 0..270), speeds in degrees per second, one tick = 10 ms.
#pragma once

#include <cjson/cJSON.h>

// The motion table of one head model (its record's ptz).
struct ptz_config_t {
    float pan_speed; // button mode
    float pan_accel;
    float tilt_speed;
    float tilt_accel;
    float pan_joy_speed; // joystick mode
    float pan_joy_accel;
    float tilt_joy_speed;
    float tilt_joy_accel;
    float pan_start;
    float pan_min;
    float pan_max;
    float tilt_start;
    float tilt_min;
    float tilt_max;
    const char *power_message = nullptr; // servos powered through output 6: logged then
};

// One axis of the head.
struct ptz_axis_t {
    float position; // the angle last written
    float target;
    float velocity;
    float min;
    float max;
    float max_speed;
    float accel;
};

// Integration step of every tick, seconds.
constexpr float PTZ_TICK_S = 0.01f;
// Stick values below this magnitude count as centred.
constexpr float PTZ_DEAD_ZONE = 0.014f;

// Hardware PWM register value (clock 480, range 1024, 20 ms period) for an angle:
// 25 below 0, 128 above 270, else the 0.5..2.5 ms pulse scaled to the range.
int ptz_angle_to_register(float angle);

// One tick of the button-mode motion profile: accelerate to the axis's max speed, brake
// in time, snap onto the target when within 0.2 degrees and slow, stay within limits.
void ptz_servo_update(ptz_axis_t *axis);

// Dead zone, rescale and small-deflection boost of one stick value (-1..1).
float ptz_shape_stick(float s);

// One joystick-mode tick of one axis: the commanded speed `command` (deg/s) is low-pass
// filtered into *filtered, the current *rate follows it within the acceleration limit
// `accel`, and the axis moves by *rate for one tick (target follows the position).
void ptz_joystick_axis_step(ptz_axis_t *axis, float command, float accel, float *filtered, float *rate);

// Reads one number of `obj`: a JSON number, or a string holding exactly one finite
// number. False when missing or anything else (also for non-finite values).
bool ptz_parse_float_item(const cJSON *obj, const char *key, float *out);
