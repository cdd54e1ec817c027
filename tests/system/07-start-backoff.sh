# No cloud: every start-up fails, and the agent spaces the restarts itself (5 s, then
# 10 s, ...), so there are only a few starts in half a minute; once the cloud is back a
# start reaches READY and the count is gone.
ct systemctl stop cloudsim
t0=$(now)
mark=$(journal_mark)
ct systemctl restart --no-block rcagent
sleep 30
j=$(journal_after "$mark")
starts=$(grep -c '^Starting rcagent' <<<"$j" || true)
check "no cloud: $starts starts in 30 s (at most 4)" [ "$starts" -le 4 ]
check "no cloud: the journal says when the next attempt is" grep -q 'next attempt in 5 s' <<<"$j"
check "no cloud: the wait grows" grep -q 'next attempt in 10 s' <<<"$j"
ct systemctl start cloudsim
ct systemctl restart --no-block rcagent
check "the cloud back: running again" wait_until 60 running
check "READY cleared the failed-start count" eval "! ct test -e /run/rcagent/failed-starts"
