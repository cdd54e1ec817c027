// Text to speech: message 2027 and its 3020 acknowledgement, the synthesis request to
// the cloud speech service (Base64 MP3 stored in <root>/home/orangepi/car/master/
// audio.mp3) and the player step that synthesises and starts ffmpeg in the background.
#pragma once

#include <cjson/cJSON.h>

#include <string>

// Message 2027 {"type":"tts_audio","date":text,"status":n,"volume":v} (names in any
// letter case). 0 when accepted (acknowledged), 1 otherwise.
int mqtt_audio_tts(cJSON *body);
// Publishes {"body":{"type":"tts_audio","status":status},"head":{"message_type":3020}}
// on the bare device-number topic; 0, or 1 when the JSON could not be built.
int mqtt_audio_tts_send(int status);

// Player step (audio thread, every pass): when a text waits, synthesises it and starts
// ffmpeg on the result in its own session without waiting for it.
void video_tts_play();

// Synthesises `text` into audio.mp3. 0 only when the whole audio is in the file; 1 on
// any failure (each logged).
int audio_tts(const char *text);

// The request document for `text` with the given ids (tests check its exact shape).
std::string audio_tts_request_json(const char *text, const std::string &uid, const std::string &reqid);
// A fresh user id (10 decimal digits) and request id (random UUID, 32 hex digits).
std::string audio_tts_new_uid();
std::string audio_tts_new_reqid();

// Path of the synthesised speech file.
std::string audio_tts_file();

// The request state (tests): whether a text waits, the text and the volume.
bool audio_tts_pending();
std::string audio_tts_text();
double audio_tts_volume();
