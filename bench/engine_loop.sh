#!/usr/bin/env bash
# The engine's own frame loop, timed from outside: plays a scratch copy of the assets under Xvfb at 1920 x 1080,
# lets SECONDS_PLAYED pass after the first picture, stops it with SIGTERM and prints the frames drawn per second
# of play and the milliseconds a frame, from the engine's own log ("First picture", "Frame loop ended after").
#   bench/engine_loop.sh <engine binary> <asset folder> [seconds played, default 30]
set -eu
engine=$(realpath "$1")
assets=$(realpath "$2")
played=${3:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$assets" "$work/assets"
cd "$work"
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
    "$1" >stdout.txt 2>stderr.txt &
    pid=$!
    until grep -q "First picture after" app_log.txt 2>/dev/null; do
        kill -0 $pid 2>/dev/null || exit 1
        sleep 0.05
    done
    start=$(date +%s.%N)
    sleep "$2"
    kill -TERM $pid
    echo "$start $(date +%s.%N)" >played.txt
    wait $pid' _ "$engine" "$played"
read -r start end <played.txt
frames=$(grep -o "Frame loop ended after [0-9]*" app_log.txt | grep -o "[0-9]*$")
python3 - "$start" "$end" "$frames" <<'PY'
import sys
start, end, frames = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
played = end - start
drawn = max(frames - 1, 0)  # the first picture came before the clock started
print(f"{drawn} frames in {played:.1f} s of play: {drawn / played:.2f} frames a second, "
      f"{1000.0 * played / max(drawn, 1):.0f} ms a frame")
PY
