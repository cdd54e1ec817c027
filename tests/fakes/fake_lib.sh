# Shared part of the fake programs. Source it, then call fake_record "$@".
#
# Each invocation appends one line to the file named by RCAGENT_FAKE_LOG (when set):
# the program name and every argument, separated by tabs, with backslash, tab and
# newline written as \\, \t and \n. The fake then prints RCAGENT_FAKE_OUT_<name> (when
# set) and exits with RCAGENT_FAKE_STATUS_<name> (default 0); <name> is the program
# name with every character other than letters and digits turned into "_".

fake_escape() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//$'\t'/\\t}
  s=${s//$'\n'/\\n}
  printf '%s' "$s"
}

fake_var_name() {
  local n=${1//[^A-Za-z0-9]/_}
  printf '%s' "$n"
}

# fake_record NAME ARGS... : log the call only.
fake_record() {
  local name=$1; shift
  if [ -n "${RCAGENT_FAKE_LOG:-}" ]; then
    local line a
    line=$(fake_escape "$name")
    for a in "$@"; do line+=$'\t'$(fake_escape "$a"); done
    printf '%s\n' "$line" >> "$RCAGENT_FAKE_LOG"
  fi
}

# fake_finish NAME : print the configured output and exit with the configured status.
fake_finish() {
  local v out st
  v=$(fake_var_name "$1")
  out="RCAGENT_FAKE_OUT_$v"
  st="RCAGENT_FAKE_STATUS_$v"
  if [ -n "${!out:-}" ]; then printf '%s' "${!out}"; fi
  exit "${!st:-0}"
}

# fake_main NAME ARGS... : the whole behaviour of a plain fake.
fake_main() {
  fake_record "$@"
  fake_finish "$1"
}
