# Helpers of the system scenarios (sourced by tests/system/run): commands inside the
# container, the unit's state, the journal, and the verdict lines the run counts.

# A command inside the container, with a plain environment.
ct() { nsenter -t "$LEADER" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 "$@"; }

pass() { echo "PASS ${SCENARIO:-}: $*" | tee -a "$WORK/results"; }
fail() { echo "FAIL ${SCENARIO:-}: $*" | tee -a "$WORK/results"; }
skip() { echo "SKIP ${SCENARIO:-}: $*" | tee -a "$WORK/results"; }
# check "what" command...: PASS when the command succeeds.
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# One property of rcagent.service (systemctl show).
prop() { ct systemctl show -p "$1" --value rcagent.service; }
now() { date +%s.%N; }
# A mark in the journal, and the unit's journal after it (message texts only).
journal_mark() { ct journalctl -n 1 --show-cursor --no-pager | sed -n 's/^-- cursor: //p'; }
journal_after() { ct journalctl -u rcagent.service --no-pager -o cat --after-cursor="$1"; }
# Seconds from $1 to now.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# wait_until SECONDS command...: true once the command succeeds.
wait_until() {
  local end=$(($(date +%s) + $1)); shift
  while :; do
    "$@" && return 0
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.1
  done
}
running() { [ "$(prop ActiveState)/$(prop SubState)" = active/running ] && [ "$(prop StatusText)" = running ]; }

# The simulated car's pin trace, and its throttle (pin 21; 75 neutral, 68 forward).
TRACE=/var/lib/rcagent-ci/pins.trace
DRIVE='{"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":80},"pin_setctrl":{}}}'
NUMBER=RC010100000001
publish() { ct mosquitto_pub -h 127.0.0.1 -u admin -P vekto -t "app2dev/$NUMBER" -m "$1"; }
# Publishes the drive command every 50 ms for $1 seconds.
drive_for() { ct sh -c "end=\$((\$(date +%s) + $1)); while [ \$(date +%s) -lt \$end ]; do
  mosquitto_pub -h 127.0.0.1 -u admin -P vekto -t app2dev/$NUMBER -m '$DRIVE'; sleep 0.05; done"; }
# Throttle values written since trace line $1 (wc -l of the trace before).
throttle_after() { ct tail -n "+$(($1 + 1))" "$TRACE" | awk '$2 == "pwmWrite" && $3 == 21 { print $4 }'; }
trace_lines() { ct sh -c "wc -l < $TRACE 2>/dev/null || echo 0"; }
