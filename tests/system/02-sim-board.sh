# The simulated board: a broker and the cloud stand-in as units inside, a drop-in with
# the simulator's settings. The agent starts, reports READY, drives on commands and
# stops by itself when they cease.
ct sh -c 'mosquitto_passwd -b -c /etc/mosquitto/ci.passwd admin vekto && chown mosquitto /etc/mosquitto/ci.passwd'
ct sh -c 'printf "listener 1883 127.0.0.1\nallow_anonymous false\npassword_file /etc/mosquitto/ci.passwd\n" > /etc/mosquitto/conf.d/ci.conf'
ct cp /ci/cloudsim.service /etc/systemd/system/
ct mkdir -p /etc/systemd/system/rcagent.service.d /var/lib/rcagent-ci /home/orangepi/car/master
ct cp /ci/sim.conf /etc/systemd/system/rcagent.service.d/
ct sh -c "echo $NUMBER > /home/orangepi/car/master/Deviceld.txt && echo ci > /home/orangepi/car/master/version.conf"
for t in fswebcam zbarimg paplay; do ct install -m 755 /ci/board-tool /usr/local/bin/$t; done
ct sh -c 'grep -q " vm$" /etc/hosts || echo "127.0.1.1 vm" >> /etc/hosts'
ct systemctl daemon-reload
ct systemctl restart mosquitto
ct systemctl start cloudsim
t0=$(now)
mark=$(journal_mark)
ct systemctl restart --no-block rcagent
if wait_until 60 running; then pass "READY and \"running\" after $(since "$t0") s"
else fail "not running: $(prop ActiveState)/$(prop SubState) \"$(prop StatusText)\""; journal_after "$mark" | tail -20; fi
check "the fleet's credentials come from the package's own file" \
  eval "ct cat /usr/lib/rcagent/rcagent.conf.d/50-fleet.conf | grep -q '^RCAGENT_BROKER_PASSWORD=vekto'"
sleep 1
n=$(trace_lines)
drive_for 2
check "drive commands reach the throttle (68)" eval "throttle_after $n | grep -qx 68"
n=$(trace_lines)
sleep 1.5
check "silence stops it: neutral (75) after the last command" eval "[ \"\$(throttle_after $n | tail -1)\" = 75 ]"
