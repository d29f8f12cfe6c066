#!/usr/bin/env bash
# The editor as a new user meets it: the engine with "-ui", no imgui.ini, real X input on a virtual screen, at the
# frame rate this machine gives (a few frames a second under a software renderer).
#   editor_e2e_test.sh <engine binary> <asset folder> <grab_screen binary>
# Checks: the first layout puts every window on screen, readable and apart (the rectangles the engine writes to
# imgui.ini); dragging the "Renderer" window's resize grip does not move the camera; a double-click in a curve
# widget adds a point; a refused save shows in the "Event log" (read back through its "Copy" button).
# Exit 77 (skipped) only when xvfb-run or xdotool is missing.
set -u
engine=$(realpath "$1")
assets=$(realpath "$2")
grab=$(realpath "$3")
for tool in xvfb-run xdotool; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool not found: skipped"; exit 77; }
done

work=${E2E_KEEP:-$(mktemp -d)}
[[ -n ${E2E_KEEP:-} ]] || trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

run="$work/run"
mkdir -p "$run"
cp -r "$assets" "$run/assets"
# "instancing" holds the play frame's timeline row from the start (it has the curves); the others none.
python3 - "$run"/assets/projects/*/sequencer.json <<'ROWS'
import json, sys
for path in sys.argv[1:]:
    doc = json.load(open(path))
    end = doc["global"]["frame_end"]
    for row in doc.get("projects", []):
        row["frame_start"], row["frame_end"] = (0, end) if row["name"] == "instancing" else (end, end)
    json.dump(doc, open(path, "w"), indent=2)
ROWS
cp -r "$run/assets/projects" "$work/projects_before"
# The shared gradients cannot be saved: root writes into a read-only folder, so a directory blocks the temporary
# file every save writes first.
if [[ $(id -u) -eq 0 ]]; then
  mkdir "$run/assets/projects/global/resources.json.tmp"
else
  chmod a-w "$run/assets/projects/global"
fi

cat >"$work/actions.sh" <<'ACTIONS'
# Runs beside the engine (pid $1) in the virtual screen's session. Each step waits for the picture to change twice,
# so a whole frame has read the input after it, however slow frames are.
set -u
pid=$1
tick() {
  local last now changes=0
  last=$("$GRAB" | cut -d" " -f6)
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || return 1
    now=$("$GRAB" | cut -d" " -f6)
    [[ $now != "$last" ]] && { changes=$((changes + 1)); last=$now; }
    ((changes >= ${1:-2})) && return 0
    sleep 0.1
  done
  echo "the picture stopped changing"
  return 1
}
logged() {
  for _ in $(seq 1 900); do
    grep -qF -- "$1" app_log.txt 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  echo "never logged: $1"
  return 1
}
logged "Created frame" && tick 3
window=$(xdotool search --name "Rendering Window" | head -n 1)
xdotool windowfocus "$window"
tick
"$GRAB" first_layout.png
# Dear ImGui writes the layout it shows a few seconds (of frame time) after the start.
for _ in $(seq 1 600); do
  [[ -s imgui.ini ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
cp imgui.ini first_imgui.ini 2>/dev/null

# The resize grip of "Renderer" (its lower right corner, over the picture, which runs below the window).
xdotool mousemove 1314 474 && tick && xdotool mousedown 1 && tick
xdotool mousemove 1300 465 && tick && xdotool mousemove 1290 455 && tick && xdotool mouseup 1 && tick
"$GRAB" grip_dragged.png

# "Scatter" of "instancing" sits left of the node editor's view: pan with the middle button, pick it, and its
# parameters list its falloff curve in "Node Configuration Editor".
for _ in 1 2 3; do
  xdotool mousemove 1000 600 && tick && xdotool mousedown 2 && tick && xdotool mousemove 1120 600 && tick
  xdotool mousemove 1240 600 && tick && xdotool mouseup 2 && tick
done
xdotool mousemove 710 600 && tick && xdotool mousedown 1 && tick && xdotool mouseup 1 && tick 3
"$GRAB" selected.png
# The curve is the red line; double-click below it, 70 % along, both clicks well within one slow frame.
read -r _ count _ _ _ _ ax ay _ bx by <<<"$("$GRAB" --find ff0000 0 560 540 1080)"
echo "curve line: $count pixels from $ax $ay to $bx $by"
if ((count > 20)); then
  x=$((ax + (bx - ax) * 7 / 10))
  y=$((ay - (ay - by) / 8))
  xdotool mousemove "$x" "$y" && tick && xdotool click --repeat 2 --delay 80 1 && tick 4
fi
"$GRAB" curve.png

# A gradient added makes the shared gradients differ from their file; "Save Resources" then cannot write it.
xdotool mousemove 1341 936 && tick && xdotool click 1 && tick 3
xdotool mousemove 1380 756 && tick && xdotool click 1 && logged "Saving <" && tick 3
xdotool mousemove 1696 576 && tick && xdotool click 1 && tick 3
"$GRAB" --clipboard >event_log.txt
"$GRAB" refused.png
ACTIONS

(cd "$run" && GRAB="$grab" xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
    "$@" >stdout.txt 2>stderr.txt &
    pid=$!
    bash "'"$work"'/actions.sh" $pid >actions.txt 2>&1
    kill -TERM $pid 2>/dev/null
    wait $pid' _ "$engine" -ui)
status=$?
cat "$run/actions.txt"
[[ $status -eq 0 ]] || fail "the editor run exited with $status"

# The first layout as Dear ImGui wrote it: every window whole on the 1920 x 1080 screen, at least 260 x 160, none
# over another.
python3 - "$run/first_imgui.ini" <<'LAYOUT' || fail "the first layout is not every window on screen, readable and apart"
import re, sys
windows = ["CVars", "Deferred", "Event log", "Simple node editor", "Node Configuration Editor", "Graph Node Toolbox",
           "Graph Render Passes", "Resource Manager", "GPUQueries", "Sequencer", "Renderer", "Shader Editor",
           "Gradient Manager", "Project Manager"]
text = open(sys.argv[1]).read()
rects, bad = {}, []
for name in windows:
    m = re.search(r"\[Window\]\[" + re.escape(name) + r"\]\nPos=(-?\d+),(-?\d+)\nSize=(\d+),(\d+)", text)
    if not m:
        bad.append(name + " missing")
        continue
    x, y, w, h = map(int, m.groups())
    rects[name] = (x, y, x + w, y + h)
    if x < 0 or y < 0 or x + w > 1920 or y + h > 1080:
        bad.append(name + " off screen")
    if w < 260 or h < 160:
        bad.append(name + " too small: %d x %d" % (w, h))
names = list(rects)
for i, a in enumerate(names):
    for b in names[i + 1:]:
        p, q = rects[a], rects[b]
        if p[0] < q[2] and q[0] < p[2] and p[1] < q[3] and q[1] < p[3]:
            bad.append(a + " over " + b)
print("first layout: " + ("; ".join(bad) if bad else "%d windows on screen and apart" % len(rects)))
sys.exit(1 if bad else 0)
LAYOUT

# The camera was never driven: every camera controller of the shown project keeps the state it was loaded with
# (a drag detaches the controller from the timeline's camera and moves it).
python3 - "$work/projects_before/instancing/graph.json" "$run/assets/projects/instancing/graph.json" <<'CAMERA' ||
import json, sys
def controllers(path):
    found = {}
    for c in json.load(open(path))["components"]:
        for branch in c["variables"].get("children", []):
            if branch.get("branch_name") == "controller":
                found[c["name"]] = {v["name"]: v["value"] for v in branch["variables"]}
    return found
before, after = controllers(sys.argv[1]), controllers(sys.argv[2])
for name in before:
    print("%s: controller detached %s -> %s" % (name, before[name]["detached"], after[name]["detached"]))
assert before == after
CAMERA
  fail "dragging the Renderer's grip drove the camera"

# The double-click added a point to the falloff curve of "Scatter".
python3 - "$run/assets/projects/instancing/graph.json" <<'CURVE' || fail "the double-click added no curve point"
import json, sys
scatter = [c for c in json.load(open(sys.argv[1]))["components"] if c["name"] == "Scatter"][0]
def find(branch):
    for v in branch.get("variables", []):
        if v["name"] == "Falloff Curve":
            return v["value"]
    for child in branch.get("children", []):
        found = find(child)
        if found:
            return found
keys = find(scatter["variables"])["keys"]
print("Falloff Curve keys:", keys)
assert len(keys) == 3
CURVE

grep -qF "Saving <assets/projects/global/resources.json> failed" "$run/event_log.txt" ||
  fail "the refused save is not in the Event log: $(tail -c 600 "$run/event_log.txt")"

if ((failures)); then
  echo "---- app_log.txt"
  tail -n 100 "$run/app_log.txt"
  exit 1
fi
echo "editor end-to-end: ok"
