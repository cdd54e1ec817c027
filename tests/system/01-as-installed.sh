# As installed, nothing configured yet: postinst enables the unit but does not start it
# and says what to fill in; a start (as at boot) ends at once with exit 78 and the
# reason, and is not restarted: at most one start in 20 s, a short journal.
check "only loopback inside the container" eval "! ct grep -qv -E '^ *(lo|Inter|face)' /proc/net/dev"
ct useradd -m -s /bin/bash orangepi
ct sh -c 'echo "orangepi ALL=(ALL) NOPASSWD: ALL" > /etc/sudoers.d/orangepi && chmod 440 /etc/sudoers.d/orangepi'
out=$(ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /ci/rcagent_*.deb 2>&1 </dev/null') ||
  { echo "$out"; fail "apt-get install of the package"; }
check "installed and enabled" eval "[ \"\$(ct systemctl is-enabled rcagent)\" = enabled ]"
check "postinst did not start it" eval "[ \"\$(prop ActiveState)\" = inactive ]"
check "postinst names what to fill in" grep -q 'error: RCAGENT_CONFIG_URL' <<<"$out"
check "postinst says how to start" grep -q 'sudo rcagent --check-config && sudo systemctl restart rcagent' <<<"$out"
t0=$(now)
mark=$(journal_mark)
ct systemctl start --no-block rcagent
sleep 20
j=$(journal_after "$mark")
starts=$(grep -c '^Starting rcagent' <<<"$j" || true)
lines=$(wc -l <<<"$j")
check "as installed: $starts start(s) in 20 s (at most 1)" [ "$starts" -le 1 ]
check "as installed: $lines journal lines in 20 s (at most 30)" [ "$lines" -le 30 ]
check "exit 78, not restarted" eval "[ \"\$(prop ExecMainStatus)\" = 78 ] && [ \"\$(prop NRestarts)\" = 0 ]"
check "the journal says why" grep -q 'rcagent: invalid settings: RCAGENT_' <<<"$j"
check "the status says why" eval "prop StatusText | grep -q 'invalid settings'"
