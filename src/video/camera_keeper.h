// The camera keeper: the video helper, or the browser that shows the camera page kept
// open. Its thread (app/pthread_open) makes the start and then the turns.
#pragma once

// The camera thread's choice after its start-up wait. Video helper mode ("go" and a
// checked, executable program): ends a running go_video, starts it as the desktop user
// and returns false (the thread ends). Otherwise closes old browsers and returns true:
// after 5 s the browser turns follow.
bool camera_keeper_start();
// The video helper start of camera_keeper_start: 0, or -1 when a running instance could
// not be ended or the start failed.
[[nodiscard]] int camera_go_video_start();
// One browser turn: opens the camera page when the page is wanted and no browser runs.
// The browser process found by one turn is remembered (id and start time from
// /proc/<pid>/stat); while it lives, later turns run no pgrep.
void camera_keeper_turn();
// The camera thread's sleep after a turn: `period_ms` while no browser runs; while the
// remembered browser lives, until it ends (on the board its pidfd, under a simulator's
// root a change of its /proc directory there); while it runs but its end cannot be
// awaited, 1 s. Any of them ends at the stop (false then).
bool camera_keeper_sleep(int period_ms);
// Forgets the remembered browser (the start-up's pkill; tests).
void camera_keeper_forget_browser();

// 1 once the heartbeat thread runs: the browser turns open the page from then on.
int webrtc_index();
void webrtc_index_set(int value);
