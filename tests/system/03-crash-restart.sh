# A crash while running is restarted at once and the new process writes neutral first;
# a stalled process is killed by the watchdog and restarted within 2 s.
pid=$(prop MainPID)
n=$(trace_lines)
drive_for 1
ct kill -KILL "$pid"
t0=$(now)
mark=$(journal_mark)
if wait_until 10 eval "p=\$(prop MainPID); [ \"\$p\" != 0 ] && [ \"\$p\" != $pid ]"; then
  pass "kill -9: new process after $(since "$t0") s"
else fail "kill -9: no new process"; fi
wait_until 15 running || fail "kill -9: not running again"
# The trace of the new process begins with its clock line.
first_after=$(ct tail -n "+$((n + 1))" "$TRACE" |
  awk '$2 == "clock" { v = ""; fresh = 1; next } fresh && v == "" && $2 == "pwmWrite" && $3 == 21 { v = $4 } END { print v }')
check "kill -9: the new process's first throttle write is neutral ($first_after)" [ "$first_after" = 75 ]

pid=$(prop MainPID)
restarts=$(prop NRestarts)
t0=$(now)
mark=$(journal_mark)
ct kill -STOP "$pid"
if wait_until 5 eval "p=\$(prop MainPID); [ \"\$p\" != 0 ] && [ \"\$p\" != $pid ]"; then
  took=$(since "$t0")
  check "SIGSTOP: restarted by the watchdog in $took s (at most 2)" awk -v t="$took" 'BEGIN { exit !(t <= 2.0) }'
else fail "SIGSTOP: not restarted"; fi
check "SIGSTOP: the watchdog's kill is in the journal" eval "journal_after \"$mark\" | grep -q 'Watchdog timeout'"
wait_until 15 running || fail "SIGSTOP: not running again"
