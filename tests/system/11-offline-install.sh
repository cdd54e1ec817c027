# Installed on a board without a network: the start-up waits for one (and for a Wi-Fi
# QR code), so READY does not come. The installation still ends within its wait and
# says that the start goes on; the agent becomes ready once the network is there. No
# network here: no ping target answers (the name cannot be resolved inside the
# container) and the cloud stand-in, which the start-up's last probe asks, is stopped.
ct systemctl stop cloudsim
ct sh -c 'printf "[Service]\nEnvironment=RCAGENT_PING_TARGETS=no-network.invalid\n" \
  > /etc/systemd/system/rcagent.service.d/zz-offline.conf'
ct systemctl daemon-reload
t0=$(now)
# The outer timeout only keeps a hanging installation from holding up the run.
if out=$(ct timeout 300 sh -c 'RCAGENT_INSTALL_START_WAIT=5 DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends /ci/rcagent_*.deb 2>&1 </dev/null'); then
  took=$(since "$t0")
  check "offline: the installation ended after $took s (within 60)" awk -v t="$took" 'BEGIN { exit !(t < 60) }'
else
  fail "offline: apt-get install: $(tail -5 <<<"$out")"
fi
check "offline: it says the start goes on" grep -q 'rcagent: still starting after 5 s' <<<"$out"
check "offline: still starting, waiting for the network" \
  eval "[ \"\$(prop ActiveState)\" = activating ] && [ \"\$(prop StatusText)\" = 'start-up: app: wifi_autoconfig' ]"
ct systemctl start cloudsim
check "offline: the network comes, the agent runs" wait_until 60 running
ct rm -f /etc/systemd/system/rcagent.service.d/zz-offline.conf
ct systemctl daemon-reload
