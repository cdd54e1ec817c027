// Offline voice prompts: the prompt language and the file that remembers it, the
// download of missing prompt files from the prompt store, and playback of a prompt with
// its fallbacks (the language's file, the Chinese file, the desktop's system sounds).
//
// Files: <root>/home/orangepi/audio/<prompt> (Chinese), .../audio/<lang>/<prompt>
// (foreign languages "EN", "ja", "ko", "es") and .../audio/offline_lang.txt (one line,
// the language code).
#pragma once

#include <string>

// Loads the language from offline_lang.txt ("zh" when it is missing, empty or invalid;
// "cn" reads as "zh", "en" as "EN"). Never writes the file.
void audio_init_offline_language();

// Sets and saves the language: "zh"/"cn", "EN"/"en", "ja", "ko", "es" (exact case).
// Null or empty changes nothing; an unknown code only warns.
void audio_set_language(const char *code);

// The current language: "zh", "EN", "ja", "ko" or "es". Safe from any thread.
const char *audio_get_language();

// Writes the current language and a newline to offline_lang.txt (creating the audio
// directory when missing).
void audio_save_offline_language();

// Fetches every prompt file that does not exist yet, Chinese first, then each foreign
// language, one after the other with wget. A file appears only when its download
// completed: wget writes to a temporary name that is renamed into place on success.
void download_audio_files();

// Fetches <store>/<language>/<name> into the language's directory unless it exists.
void download_lang_audio(const char *language, const char *name);

// Plays `path` with ffplay, else paplay. 1 when a player ended with status 0, else 0
// (also, silently, when the file does not exist).
int try_play_filepath(const char *path);

// Plays one prompt synchronously in the current language, falling back to the Chinese
// file and then to the system sound of the prompt's kind. Failures are only logged.
void play_audio_file(const char *name);

// The audio directory under the root, and the path of a prompt in a language ("zh" =
// the directory itself).
std::string audio_dir();
std::string audio_prompt_path(const char *language, const char *name);

// The desktop sound-theme name a prompt falls back to ("software-error", "dialog-error",
// "service-login", "dialog-question" or "dialog-information").
const char *audio_fallback_sound(const char *name);
