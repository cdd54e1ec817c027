// Camera page in the browser on the board's desktop, and its reload on request.
//
// The browser runs as the desktop user (RCAGENT_DESKTOP_USER) on RCAGENT_DISPLAY with
// RCAGENT_XAUTHORITY, started through sudo with an argument vector: the page address
// reaches the browser as one unchanged argument and no shell ever sees it.
#pragma once

#include <cstdint>
#include <string>

// The camera page: the cloud's video_url immediately followed by the bare device
// number, cut to 511 characters.
std::string camera_page_address();

// Starts the browser on the camera page and returns when the browser command ends.
// Counts the start and the run of failed starts; always 0.
int opencamsh();

// 1 when a process matching "chromium" exists, else 0 (also when pgrep cannot run).
int is_browser_running();
// The same check giving the first process id pgrep printed: 0 when none runs, -1 when
// one runs but the line is no number.
int browser_running_pid();

// Messages 2 and 2012: queues one reload on the refresh task unless a reload was
// queued less than 20 s ago. Never waits for the desktop.
void refresh_cam();

// One reload: activates every browser window and sends Ctrl+R.
void refresh_cam_worker_task();

// Reload statistics since the start: tasks run and tasks that failed.
void refresh_cam_stats(int *enter_count, int *fail_count);

// Waits for the reloads queued so far (shutdown).
void refresh_cam_close();

// The clock of the cooldown, seconds since the epoch (tests).
void refresh_cam_set_clock(int64_t (*now_s)());
