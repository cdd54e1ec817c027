# Settings that cannot work end the start with exit 78, and systemd leaves it so.
ct sh -c 'printf "[Service]\nEnvironment=RCAGENT_BROKER_PORT=not-a-port\n" > /etc/systemd/system/rcagent.service.d/zz-bad.conf'
ct systemctl daemon-reload
restarts=$(prop NRestarts)
t0=$(now)
mark=$(journal_mark)
ct systemctl restart --no-block rcagent
wait_until 10 eval '[ "$(prop ActiveState)" = failed ]' || true
sleep 3
check "invalid settings: failed with exit 78" eval '[ "$(prop ActiveState)" = failed ] && [ "$(prop ExecMainStatus)" = 78 ]'
check "invalid settings: not restarted (one start)" eval "[ \"\$(journal_after \"$mark\" | grep -c '^Starting rcagent')\" = 1 ]"
check "invalid settings: the journal names the key" eval "journal_after \"$mark\" | grep -q 'RCAGENT_BROKER_PORT'"
ct rm /etc/systemd/system/rcagent.service.d/zz-bad.conf
ct systemctl daemon-reload
ct systemctl restart --no-block rcagent
wait_until 60 running || fail "invalid settings: not running again once mended"
