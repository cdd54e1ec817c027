# Removal stops the agent and keeps the settings; purge removes them.
ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q rcagent </dev/null >/tmp/remove.log 2>&1' ||
  fail "apt-get remove: $(ct tail -3 /tmp/remove.log)"
check "removed: stopped" eval "[ \"\$(prop ActiveState)\" != active ]"
check "removed: the binary is gone" eval "! ct test -e /usr/bin/rcagent"
check "removed: the settings stay" ct test -e /etc/rcagent/rcagent.conf
ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q rcagent </dev/null >/tmp/purge.log 2>&1' ||
  fail "apt-get purge: $(ct tail -3 /tmp/purge.log)"
check "purged: the settings are gone" eval "! ct test -e /etc/rcagent"
check "purged: dpkg forgot it" eval "! ct dpkg-query -W rcagent >/dev/null 2>&1 || ct dpkg-query -W -f '\${Status}' rcagent | grep -q not-installed"
