# shellcheck shell=bash
# Shared by the shell tests (source it after `set -euo pipefail`): a scratch folder and the
# processes a test starts are gone when it exits, however it exits; servers go on free loopback
# ports; checks are tallied with pass and fail.

TEST_PIDS=()
TEST_EXIT_HOOKS=()

# at_exit COMMAND: run COMMAND (a string for eval) when the script exits, before the processes are
# stopped and the scratch folder removed; the last one added runs first.
at_exit() { TEST_EXIT_HOOKS+=("$1"); }

# stop_at_exit PID: the process is killed when the script exits, if it still runs.
stop_at_exit() { TEST_PIDS+=("$1"); }

# forget_pid PID: the process has been reaped; its number may soon be another's.
forget_pid() {
  local keep=() p
  for p in "${TEST_PIDS[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
  TEST_PIDS=("${keep[@]}")
}

# stop_pid PID [SIGNAL]: stops the process (SIGTERM unless told) and reaps it.
stop_pid() {
  kill "-${2:-TERM}" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

test_cleanup() {
  local i
  for ((i = ${#TEST_EXIT_HOOKS[@]} - 1; i >= 0; i--)); do eval "${TEST_EXIT_HOOKS[$i]}" || true; done
  for i in "${TEST_PIDS[@]}"; do kill -KILL "$i" 2>/dev/null || true; done
  for i in "${TEST_PIDS[@]}"; do wait "$i" 2>/dev/null || true; done
  if [[ -n ${WORK:-} ]]; then
    if [[ -n ${KEEP_WORK:-} ]]; then echo "scratch files kept in $WORK"; else rm -rf "$WORK"; fi
  fi
}
trap test_cleanup EXIT

# scratch_dir NAME: sets WORK to a new folder, removed at exit unless KEEP_WORK is set.
scratch_dir() { WORK=$(mktemp -d "${TMPDIR:-/tmp}/tovu-$1.XXXXXX"); }

port_is_free() { ! (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# free_port: prints a loopback port nothing listens on now. Another process may still take it
# before the server binds it: start_on_free_port tries again then.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    port_is_free "$p" && { echo "$p"; return; }
  done
}

# wait_for_health PORT PID: 0 once tovu on PORT answers its health check, within 30 s; 1 when the
# process PID exits first (as a server does when its port was taken after all) or time runs out.
wait_for_health() {
  local _
  for _ in $(seq 300); do
    curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$1/__tovu__/health" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# start_on_free_port LAUNCH: sets SERVER_PORT to a free port and calls the function LAUNCH, which
# starts tovu on $SERVER_PORT in the background; SERVER_PID is then that process, stopped at exit.
# Returns once it answers, trying up to five ports, or 1 when it never did.
start_on_free_port() {
  local _
  for _ in 1 2 3 4 5; do
    SERVER_PORT=$(free_port)
    "$1"
    SERVER_PID=$!
    stop_at_exit "$SERVER_PID"
    wait_for_health "$SERVER_PORT" "$SERVER_PID" && return 0
    stop_pid "$SERVER_PID" KILL
    forget_pid "$SERVER_PID"
  done
  SERVER_PID=""
  return 1
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# finish_checks: the outcome of the checks tallied above, as the exit status.
finish_checks() {
  echo
  if ((failures > 0)); then
    echo "$failures failed"
    exit 1
  fi
  echo "all passed"
}
