#!/usr/bin/env bash
# Start-up time of the desktop application: from process start until the main
# window's page reports that it has mounted ("Window main page ready" in the
# log), each run with a fresh data folder, under its own X server. Beside it,
# the back end's start-up alone (nimbrel-cmd health_check) in the same run.
#
#   bench/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
runs=${2:-7}
app="$build_dir/src/platform/nimbrel"
cmd="$build_dir/src/main/nimbrel-cmd"
[ -x "$app" ] || { echo "not built: $app" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp 2>/dev/null &
xvfb_pid=$!
read -r -t 10 display <&3 || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
# Software rendering: there is no GPU under Xvfb. Chromium refuses its
# sandbox as root.
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu" LIBGL_ALWAYS_SOFTWARE=1
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY

now_ms() { echo $(($(date +%s%N) / 1000000)); }

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }

fresh_home() {
  local home="$work/home-$1"
  mkdir -p "$home/runtime" && chmod 700 "$home/runtime"
  echo "$home"
}

app_times=()
cmd_times=()
for i in $(seq 1 "$runs"); do
  home=$(fresh_home "app-$i")
  out="$home/out.log"
  start=$(now_ms)
  HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/runtime "$app" >"$out" 2>&1 &
  app_pid=$!
  ready=
  for _ in $(seq 1 3000); do
    if grep -q "Window main page ready" "$out"; then ready=$(now_ms); break; fi
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.01
  done
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  [ -n "$ready" ] || { echo "run $i: the main window did not report ready" >&2; cat "$out" >&2; exit 1; }
  app_times+=($((ready - start)))

  if [ -x "$cmd" ]; then
    home=$(fresh_home "cmd-$i")
    start=$(now_ms)
    HOME=$home XDG_DATA_HOME=$home/data "$cmd" health_check '{}' >/dev/null 2>&1
    cmd_times+=($(($(now_ms) - start)))
  fi
done

echo "desktop app, process start to main window ready: median $(printf '%s\n' "${app_times[@]}" | median) ms over $runs runs (${app_times[*]})"
if ((${#cmd_times[@]})); then
  echo "back end alone, nimbrel-cmd health_check:        median $(printf '%s\n' "${cmd_times[@]}" | median) ms over $runs runs (${cmd_times[*]})"
fi
