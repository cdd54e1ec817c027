# A device node that appears after the agent started (a USB serial controller plugged
# in, an I2C driver loaded late) is opened like outside the unit: ENXIO here, where no
# driver serves it, not EPERM from a device list fixed at the unit's start.
ct rm -f /dev/ttyUSB7 /dev/i2c-9
ct mknod /dev/ttyUSB7 c 188 7
ct mknod /dev/i2c-9 c 89 9
open_in() { ct systemd-run --wait --pipe --quiet "$@" sh -c 'for d in /dev/ttyUSB7 /dev/i2c-9; do
  if exec 3<>"$d"; then echo "$d opened"; fi 2>&1; done' 2>&1; }
# Does this host enforce a device list at all? (cgroup v1 under a container often not.)
probe=$(open_in -p DevicePolicy=closed)
if ! grep -q 'Operation not permitted' <<<"$probe"; then
  skip "late devices: this host does not enforce DevicePolicy (a closed policy still gives: $(head -1 <<<"$probe" | sed 's/.*: //')); it needs a booted unified cgroup hierarchy"
else
  props=()
  while IFS= read -r l; do props+=(-p "$l"); done < <(ct sed -n '/^\[Service\]/,/^\[/p' /lib/systemd/system/rcagent.service |
    grep -E '^(NoNewPrivileges|CapabilityBoundingSet|Protect|Restrict|SystemCall|PrivateMounts|LockPersonality|Device)')
  got=$(open_in "${props[@]}")
  check "late ttyUSB and i2c nodes give ENXIO, not EPERM, under the unit's sandbox" \
    eval "[ \"\$(grep -c 'No such device or address' <<<\"\$got\")\" = 2 ] && ! grep -q 'not permitted' <<<\"\$got\""
fi
ct rm -f /dev/ttyUSB7 /dev/i2c-9
