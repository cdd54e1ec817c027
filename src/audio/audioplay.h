// Playback messages and the audio player loop: message 2001 (play a linked audio file,
// answered by 3001 once it played), message 2017 (play a stored prompt), the player
// thread that does the playing, and the USB sound device set-up under PulseAudio.
//
// The handlers run on the MQTT threads and only record what is to be played; the
// player thread plays, so no MQTT thread ever waits for audio.
#pragma once

#include <cjson/cJSON.h>

#include <string>

// Message 2001: {"audioLink","key","status","volume"}; "status" 0 starts playback. A
// newer request replaces the one playing (ended) or waiting; every request is answered
// by its own 3001, a replaced one with status 2.
void audioplay_mqtt_receive(cJSON *body);
// Message 2017: {"status":"speed"|"drivinglevel","level","language"}.
void audioplay_local_mqtt_receive(cJSON *body);
// Puts the stored prompt `name` (in `language`, "default" = the current one) into the
// single waiting slot, or warns when its file does not exist.
void local_queue_play(const char *name, const char *language);

// Publishes the 3001 status reply on the bare device-number topic.
void audioplay_send_mqtt();
// The 3001 reply text for the current state.
std::string audioplay_status_json();

// One pass of the player (without its 100 ms sleep): a requested link, then a waiting
// prompt, then one step of the speech playback.
void audioplay_tick();
// The player loop of the audio thread: ticks every 100 ms until the agent's stop.
void audioplay_cycle();

// Registers the USB sound device's speaker sink / microphone source with pactl.
// 0, or -1 after a warning with pactl's exit status. Message 5 calls both in this order.
int audio_wheat_init();
int audio_speaker_init();
// Start-up row 3: waits 10 s, the sink, waits 3 s, the source; always 0.
int audio_init();
// Start-up row 2: waits 20 s, then appends the USB device's profile to PulseAudio's
// default profile set unless it is there already. 0, or 1 when the file cannot be used.
int audio_config_init();

// The player state (tests).
int audioplay_status();
double audioplay_volume();
std::string audioplay_link();
std::string audioplay_key();
bool audioplay_local_pending();
std::string audioplay_local_path();
