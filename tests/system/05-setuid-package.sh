# A package with a setuid file installs under the agent's sandbox (the unit's own
# [Service] restrictions on a transient service), as the agent's tool installs do.
pkg=$WORK/setuid
mkdir -p "$pkg/DEBIAN" "$pkg/usr/lib/rcagent-ci"
cat > "$pkg/DEBIAN/control" <<CTRL
Package: rcagent-ci-setuid
Version: 1.0
Architecture: all
Maintainer: rcagent CI <ci@example.org>
Description: a setuid file, for the rcagent system test
CTRL
cp /bin/true "$pkg/usr/lib/rcagent-ci/probe"
chmod 4755 "$pkg/usr/lib/rcagent-ci/probe"
dpkg-deb --root-owner-group -b "$pkg" "$ROOT/ci/setuid.deb" >/dev/null
props=()
while IFS= read -r l; do props+=(-p "$l"); done < <(ct sed -n '/^\[Service\]/,/^\[/p' /lib/systemd/system/rcagent.service |
  grep -E '^(NoNewPrivileges|CapabilityBoundingSet|Protect|Restrict|SystemCall|PrivateMounts|LockPersonality|Device)')
check "the unit's sandbox has its restrictions (${#props[@]} options)" [ "${#props[@]}" -gt 20 ]
if ct systemd-run --wait --pipe --quiet "${props[@]}" dpkg -i /ci/setuid.deb >/dev/null 2>&1 &&
   [ "$(ct stat -c %a /usr/lib/rcagent-ci/probe)" = 4755 ]; then
  pass "a package with a setuid file installs under the unit's sandbox"
else fail "the setuid package did not install under the unit's sandbox"; fi
ct dpkg -r rcagent-ci-setuid >/dev/null
# The same with RestrictSUIDSGID=yes fails: the check can tell.
if ct systemd-run --wait --pipe --quiet "${props[@]}" -p RestrictSUIDSGID=yes dpkg -i /ci/setuid.deb >/dev/null 2>&1; then
  fail "RestrictSUIDSGID=yes did not stop the setuid package: the check proves nothing here"
else pass "(control) with RestrictSUIDSGID=yes the same install fails"; fi
ct dpkg --purge rcagent-ci-setuid >/dev/null 2>&1 || true
