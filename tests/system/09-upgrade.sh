# Upgrades with a locally edited conffile. A next version changes only the package's
# own settings: a plain non-interactive upgrade ends configured, with the edit kept and
# the agent restarted. A version whose conffile changed too still ends configured with
# the fleet upgrade command of the README (the local file kept).
ver=$(dpkg-deb -f "$DEB" Version)
repack() { # repack VERSION CHANGE-CONFFILE OUT
  local d=$WORK/repack-$1
  rm -rf "$d"
  dpkg-deb -R "$DEB" "$d"
  sed -i "s/^Version: .*/Version: $1/" "$d/DEBIAN/control"
  echo "# changed in $1" >> "$d/usr/lib/rcagent/rcagent.conf.d/50-fleet.conf"
  [ "$2" = yes ] && echo "# the shipped file changed in $1" >> "$d/etc/rcagent/rcagent.conf"
  dpkg-deb --root-owner-group -b "$d" "$ROOT/ci/$3" >/dev/null
}
repack "$ver+ci1" no next1.deb
repack "$ver+ci2" yes next2.deb
ct sh -c 'echo "RCAGENT_VPN_HOSTNAME=edited-on-this-board" >> /etc/rcagent/rcagent.conf'
pid=$(prop MainPID)
if ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /ci/next1.deb </dev/null >/tmp/upgrade1.log 2>&1'; then
  pass "plain non-interactive upgrade to $ver+ci1"
else fail "plain upgrade: $(ct tail -3 /tmp/upgrade1.log)"; fi
check "upgraded and configured" eval "ct dpkg-query -W -f '\${Status} \${Version}' rcagent | grep -qx 'install ok installed $ver+ci1'"
check "the local edit is kept" ct grep -qx 'RCAGENT_VPN_HOSTNAME=edited-on-this-board' /etc/rcagent/rcagent.conf
check "the package's own settings were replaced" ct grep -q "changed in $ver+ci1" /usr/lib/rcagent/rcagent.conf.d/50-fleet.conf
check "the agent was restarted and runs" eval "wait_until 60 running && [ \"\$(prop MainPID)\" != $pid ]"
fleet='DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold'
if ct sh -c "$fleet /ci/next2.deb </dev/null >/tmp/upgrade2.log 2>&1"; then
  pass "fleet upgrade command to $ver+ci2 (shipped conffile changed)"
else fail "fleet upgrade: $(ct tail -3 /tmp/upgrade2.log)"; fi
check "configured after the fleet upgrade" eval "ct dpkg-query -W -f '\${Status} \${Version}' rcagent | grep -qx 'install ok installed $ver+ci2'"
check "the local edit is kept through a changed conffile" ct grep -qx 'RCAGENT_VPN_HOSTNAME=edited-on-this-board' /etc/rcagent/rcagent.conf
wait_until 60 running || fail "not running after the fleet upgrade"
