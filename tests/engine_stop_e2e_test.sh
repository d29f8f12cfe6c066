#!/usr/bin/env bash
# A stop request during the start-up warm-up: the engine plays a copy of the assets whose replicator asks for as
# many instances as the engine allows, gets SIGTERM while it warms up, and must end within seconds, say so, warn
# about the component that makes its frames slow, and leave every project file as it was.
#   engine_stop_e2e_test.sh <engine binary> <asset folder>
# Exit 77 (skipped) only when xvfb-run is missing.
set -u
engine=$(realpath "$1")
assets=$(realpath "$2")

if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run not found: skipped"
  exit 77
fi

work=$(mktemp -d)
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

play="$work/play"
mkdir -p "$play"
cp -r "$assets" "$play/assets"
# Every replicator of the instancing project at the engine's own clamp: 1048576 x 1 x 1.
python3 - "$play/assets/projects/instancing/graph.json" <<'HOSTILE'
import json, sys
path = sys.argv[1]
doc = json.load(open(path))
changed = 0
def walk(node):
    global changed
    for v in node.get("variables", []):
        if v.get("name") == "replicas":
            v["value"] = {"x": 1048576.0, "y": 1.0, "z": 1.0}
            changed += 1
    for child in node.get("children", []):
        walk(child)
for component in doc["components"] if isinstance(doc, dict) and "components" in doc else doc:
    if component.get("type") == "Replicator":
        walk(component["variables"])
assert changed, "no replicator found"
json.dump(doc, open(path, "w"), indent=2)
HOSTILE
cp -r "$play/assets/projects" "$work/before"

# SIGTERM once the warm-up has started; then the process has LIMIT seconds to end.
limit=${LIMIT:-20}
(cd "$play" && LIMIT=$limit xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
    "$@" >stdout.txt 2>stderr.txt &
    pid=$!
    for _ in $(seq 1 3000); do
      grep -q "Start-up: window and projects loaded" app_log.txt 2>/dev/null && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.1
    done
    sleep 2 # inside the warm-up of the first projects
    kill -TERM $pid 2>/dev/null
    sent=$(date +%s.%N)
    for _ in $(seq 1 $((LIMIT * 10))); do
      kill -0 $pid 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 $pid 2>/dev/null; then
      echo "still running $LIMIT s after SIGTERM" >timeout.txt
      kill -KILL $pid
    fi
    wait $pid
    echo $? >status.txt
    echo "$(date +%s.%N) - $sent" | bc >answer.txt' _ "$engine")

[[ -f "$play/timeout.txt" ]] && fail "$(cat "$play/timeout.txt")"
echo "answered SIGTERM after $(cat "$play/answer.txt" 2>/dev/null) s"
[[ "$(cat "$play/status.txt" 2>/dev/null)" == 0 ]] || fail "exit status $(cat "$play/status.txt" 2>/dev/null)"
grep -qF "Start-up: stop requested during the warm-up of" "$play/app_log.txt" ||
  fail "no line about the stop during the warm-up: $(grep -F 'Start-up' "$play/app_log.txt" | tail -n 5)"
grep -qE "Component <[^>]*> of project <instancing>.*seconds" "$play/app_log.txt" ||
  fail "no warning naming the slow component"
grep -qF "Frame loop" "$play/app_log.txt" && fail "the frame loop ran after the stop request"
diff -r "$work/before" "$play/assets/projects" >"$work/projects.diff" ||
  fail "the stopped start-up changed project files: $(head -c 2000 "$work/projects.diff")"

if ((failures)); then
  echo "--- app_log.txt (last lines)"
  tail -n 40 "$play/app_log.txt"
  exit 1
fi
echo "stop during warm-up: ok"
