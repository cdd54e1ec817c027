# The camera page's browser is started as the board user outside the agent's sandbox
# and cgroup: it may use sudo.
ct install -m 755 /ci/chromium-browser /usr/local/bin/chromium-browser
if wait_until 40 ct test -s /tmp/ci-desktop; then
  d=$(ct cat /tmp/ci-desktop)
  check "the browser runs as the board user" grep -qx 'user=orangepi' <<<"$d"
  check "the browser may gain privileges (NoNewPrivs 0)" grep -qE '^NoNewPrivs:\s+0' <<<"$d"
  check "the browser can use sudo" grep -qx 'sudo=ok' <<<"$d"
  check "the browser is outside rcagent.service's cgroup" eval "grep '^cgroup=' <<<\"\$d\" | grep -qv rcagent.service"
else
  fail "the browser was not started within 40 s"
fi
