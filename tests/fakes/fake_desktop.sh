# The simulated desktop shared by the fake browser, pgrep, pkill and xdotool: a file
# beside the call log (RCAGENT_FAKE_LOG) with one line per open browser window. Without
# a call log there is no desktop state.

fake_browsers_file() {
  [ -n "${RCAGENT_FAKE_LOG:-}" ] && printf '%s' "$RCAGENT_FAKE_LOG.browsers"
}

# fake_record_env NAME : one extra call-log line "NAME@env DISPLAY=... XAUTHORITY=...".
fake_record_env() {
  fake_record "$1@env" "DISPLAY=${DISPLAY:-}" "XAUTHORITY=${XAUTHORITY:-}"
}
