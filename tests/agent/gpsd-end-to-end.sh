#!/usr/bin/env bash
# rovalis-agent against real gpsd: a GPX trip (drive, stop, drive) turned into NMEA and replayed
# by gpsfake with today's times, the agent tracking it with a 10 s stay limit and uploading to
# the local collection service. Checks that waypoints arrive, that the stop puts the agent to
# sleep and driving on wakes it, that SIGTERM and a restart lose nothing, and that every fix
# the agent recorded reached the service exactly once. About two and a half minutes: the trip
# is 135 s long and gpsfake plays it in real time.
#
#   gpsd-end-to-end.sh AGENT COLLECTOR CONVERTER GPX
# Exits 77 (skipped) when gpsfake is not installed.
set -euo pipefail
agent=$1 collector=$2 converter=$3 gpx=$4

if ! command -v gpsfake >/dev/null || ! /usr/bin/python3 -c 'import gps' 2>/dev/null; then
  echo "SKIPPED: gpsfake is not installed (Debian packages gpsd, gpsd-clients, python3-gps)"
  exit 77
fi
export PATH="$PATH:/usr/sbin:/sbin"   # gpsfake starts gpsd from the PATH

work=$(mktemp -d)
pids=()
# Each helper runs in a process group of its own (gpsfake starts gpsd), ended whole; one that
# has not gone after 5 s is killed, so that a failure never waits for ctest's time-out.
stop_group() {
  kill -TERM -- "-$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  for pid in "${pids[@]}"; do stop_group "$pid"; done
  if [[ ${keep:-0} == 1 ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; keep=1; echo "--- agent log"; tail -n 60 "$work/agent.log" || true; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits up to $2 seconds for the command $1 to succeed.
wait_until() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}
stats() { curl -sf "http://127.0.0.1:$service_port/api/stats"; }
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

service_port=$(free_port)
gpsd_port=$(free_port)
setsid "$collector" --port "$service_port" --db "$work/service.sqlite" >"$work/service.log" 2>&1 &
pids+=($!)
wait_until "stats >/dev/null" 10 || fail "the collection service did not come up"


# Three dot-separated parts; the payload names the user by a UUID.
echo "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIwZjhmYWQ1Yi1kOWNiLTQ2OWYtYTE2NS03MDg2NzcyODk1MGUiLCJuYW1lIjoiU2FtcGxlIn0.c2lnbmF0dXJl" >"$work/token"
cat >"$work/agent.conf" <<CONF
service-url = "http://127.0.0.1:$service_port/"
token-file = "$work/token"
data-root = "$work/root"
gpsd-port = $gpsd_port
stay-limit = 10
upload-interval = 5
upload-min-interval = 1
log-level = "debug"
CONF

start_agent() {
  setsid "$agent" --config "$work/agent.conf" 2>>"$work/agent.log" &
  agent_pid=$!
  pids+=($agent_pid)
}
count() { grep -c -- "$1" "$work/agent.log" 2>/dev/null || true; }
# Whether the log says "awake" after its last "asleep".
woke_after_sleep() {
  awk '/: asleep$/ { slept = NR } /: awake$/ && slept { woke = NR } END { exit !(woke > slept) }' "$work/agent.log"
}

# Two sentences (GGA, RMC) a second; gpsfake starts feeding once its first client (the agent)
# connects. The SDK drops a fix more than 3 s old, and gpsfake's pace is open-loop: a busy
# machine delays its sentences and they never catch up. So the trip is stamped from 10 s
# ahead: fixes then arrive a few seconds early rather than ever too late.
python3 "$converter" "$gpx" --start "$(($(date +%s) + 10))" --output "$work/trip.nmea"
setsid gpsfake -q -1 -c 0.5 -P "$gpsd_port" "$work/trip.nmea" >"$work/gpsfake.log" 2>&1 &
gpsfake_pid=$!
pids+=($gpsfake_pid)
start_agent
trip_start=$SECONDS   # gpsfake feeds from the agent's connection on, one epoch (two lines) a second
trip_seconds=$(($(wc -l <"$work/trip.nmea") / 2))
wait_until '[[ $(count "tracking on") -ge 1 ]]' 20 || fail "tracking did not start"
wait_until '[[ $(stats | field "[\"events_by_type\"].get(\"Waypoint\", 0)") -gt 0 ]]' 40 ||
  fail "no waypoint reached the service"
wait_until '[[ $(count ": asleep") -ge 1 ]]' 60 || fail "the stop did not put the agent to sleep"
wait_until woke_after_sleep 60 || fail "driving on did not wake the agent"
sleep 8   # a few fixes of the second drive before the restart

kill -TERM "$agent_pid"
wait "$agent_pid" || fail "the agent did not exit cleanly on SIGTERM"
grep -q "info: stopped" "$work/agent.log" || fail "no clean stop in the log"
"$agent" status --data-root "$work/root" | tee "$work/status.txt"
grep -q "tracking:       on" "$work/status.txt" || fail "status does not show tracking on"

start_agent
wait_until '[[ $(count "tracking on") -ge 2 ]]' 20 || fail "tracking did not resume after the restart"
while ((SECONDS < trip_start + trip_seconds + 3)); do sleep 1; done   # the trip is over
# On a busy machine gpsfake runs late: ended here, no fix comes after the last upload.
stop_group "$gpsfake_pid"
sleep 1
kill -USR1 "$agent_pid"   # upload now
wait_until '[[ $("$agent" status --data-root "$work/root" | grep -c "events waiting: 0") -eq 1 ]]' 30 ||
  fail "events are still waiting on the device"
kill -TERM "$agent_pid"
wait "$agent_pid" || fail "the agent did not exit cleanly the second time"

curl -sf "http://127.0.0.1:$service_port/api/events" >"$work/events.json"
conflicts=$(stats | field '["conflicts"]')
# The waypoints the service holds (the regular ones and those of the location bursts around
# sleeps and wake-ups: the agent logs both), how many are distinct, and whether one of the
# sleeps began at the trip's stop and ended after it.
read -r delivered distinct slept_at_stop < <(python3 - "$work/events.json" "$gpx" <<'PY'
import json, sys, xml.etree.ElementTree as ET
events = json.load(open(sys.argv[1]))
payloads = [json.loads(e["payload"]) if isinstance(e["payload"], str) else e["payload"] for e in events]
waypoints = [p for p in payloads if p["type"] == "Waypoint"]
latitudes = [float(p.get("lat")) for p in ET.parse(sys.argv[2]).iter() if p.tag.endswith("trkpt")]
stop = next(a for a, b in zip(latitudes, latitudes[1:]) if a == b)  # two points at one place: the stop
sleeps = sorted((p["tracked_at_ms"], p["type"], p) for p in payloads if p["type"] in ("PreSleep", "ToggleStandby"))
at_stop = [t for t, kind, p in sleeps if kind == "PreSleep" and abs(p["latitude"] - stop) * 111195 < 100]
woke = at_stop and any(kind == "ToggleStandby" and not p["toggle_standby_state"] and t > at_stop[0]
                       for t, kind, p in sleeps)
print(len(waypoints), len({json.dumps(p, sort_keys=True) for p in waypoints}), 1 if woke else 0)
PY
)
recorded=$(count "debug: fix ")
echo "fixes recorded $recorded, waypoints delivered $delivered ($distinct distinct), conflicts $conflicts"
[[ $recorded -gt 20 ]] || fail "too few fixes recorded"
[[ $slept_at_stop -eq 1 ]] || fail "no sleep at the trip's stop followed by a wake-up"
[[ $delivered -eq $recorded ]] || fail "recorded $recorded fixes, the service has $delivered waypoints"
[[ $distinct -eq $delivered ]] || fail "a waypoint was delivered twice"
[[ $conflicts -eq 0 ]] || fail "the service saw conflicting batches"
echo "PASSED"
