// Local command socket: one JSON envelope per connection, handed to the dispatcher.
// Only peers whose credentials are accepted are read: root, the agent's own user and
// the users named in RCAGENT_IPC_USERS.
#pragma once

// Starts the server on `path` (null: root_path("/tmp/device_msg.sock")). 0 when running
// (also when it already was), -1 on failure.
int ipc_start_unix_server(const char *path = nullptr);

// Stops the accept thread, closes the socket and removes its file. Safe to call when
// the server is not running.
void ipc_stop_unix_server();

// True when a peer with this uid may send commands.
bool ipc_peer_allowed(unsigned uid);
