// Heartbeat and turret-angle reports.
#pragma once

// One 100 ms tick of the heartbeat thread while a broker is usable.
void mqtt_beat_wirte();
int heartbeat_send();
