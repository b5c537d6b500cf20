#!/usr/bin/env bash
# The scripted reading as a test: starts the reading servers in FOLDER, runs the program with their
# environment and checks what it read aloud, what it booked and what it logged.
#
#   reading_run.sh SERVERS PROGRAM FOLDER ARTEFACTS
set -u
servers=$1 program=$2 folder=$3 artefacts=$4
rm -rf "$folder"
mkdir -p "$folder" "$artefacts"
"$servers" "$folder" > "$folder/servers.out" 2>&1 &
server_pid=$!
pulse_pid=""
pulse_dir=""
cleanup() {
  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null
  if [ -n "$pulse_pid" ]; then kill "$pulse_pid" 2>/dev/null; wait "$pulse_pid" 2>/dev/null; fi
  if [ -n "$pulse_dir" ]; then rm -rf "$pulse_dir"; fi
}
trap cleanup EXIT
# The voice plays into a PulseAudio null sink: the test suite's own, else one started here. Its socket
# lives in a short private temporary folder (removed at the end), as a socket address holds only 108
# bytes and the build tree may lie deeper than that.
pulse_server=${VESK_TEST_PULSE_SERVER:-}
if [ -z "$pulse_server" ] && command -v pulseaudio > /dev/null; then
  pulse_dir=$(mktemp -d)
  mkdir -p "$pulse_dir/home" "$pulse_dir/runtime"
  HOME="$pulse_dir/home" XDG_RUNTIME_DIR="$pulse_dir/runtime" PULSE_RUNTIME_PATH="$pulse_dir/runtime" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --load="module-null-sink sink_name=vesk_null" \
    --load="module-native-protocol-unix socket=$pulse_dir/native auth-anonymous=1" > "$folder/pulse-daemon.log" 2>&1 &
  pulse_pid=$!
  for _ in $(seq 50); do [ -S "$pulse_dir/native" ] && break; sleep 0.1; done
  pulse_server="unix:$pulse_dir/native"
fi
# ALSA's configuration without its plugin folder, as the test suite reads it (the pulse plugin leaks).
if [ -z "${ALSA_CONFIG_PATH:-}" ] && [ -f /usr/share/alsa/alsa.conf ]; then
  mkdir -p "$folder/alsa.d"
  sed "s|\"/etc/alsa/conf.d\"|\"$folder/alsa.d\"|" /usr/share/alsa/alsa.conf > "$folder/alsa.conf"
  export ALSA_CONFIG_PATH="$folder/alsa.conf"
fi
for _ in $(seq 1 100); do
  [ -s "$folder/env" ] && break
  sleep 0.1
done
[ -s "$folder/env" ] || { echo "the reading servers did not start"; exit 1; }

# The program's environment, one NAME=VALUE a line.
env_args=()
while IFS= read -r line; do env_args+=("$line"); done < "$folder/env"
mkdir -p "$folder/runtime"
env "${env_args[@]}" XDG_RUNTIME_DIR="$folder/runtime" PULSE_SERVER="$pulse_server" timeout 90 "$program" --tray > "$folder/program.out" 2>&1
code=$?
[ "$code" -eq 0 ] || { echo "the program ended with $code"; cat "$folder/program.out"; exit 1; }

fail=0
check() {  # description, command...
  local what=$1; shift
  if ! "$@"; then echo "FAILED: $what"; fail=1; fi
}
spoken=$folder/spoken.json
log=$folder/data/vesk.log
usage=$folder/data/usage.json
first_letter=$(grep -n -F "The spring numbers are in." "$spoken" | head -1 | cut -d: -f1)
first_page=$(grep -n -F "היא נקראת" "$spoken" | head -1 | cut -d: -f1)
check "the letter is read from the clicked sentence" test -n "$first_letter"
check "the letter is read to its end" grep -q -F "Kind regards," "$spoken"
check "nothing before the clicked sentence of the letter" bash -c "! grep -q -F 'Dear team' '$spoken'"
check "the page is read from the clicked Hebrew sentence" test -n "$first_page"
# Two requests of a reading run side by side, so within one reading they may arrive in either order;
# the page's requests all follow the letter's.
last_letter=$(grep -n -F "Kind regards," "$spoken" | tail -1 | cut -d: -f1)
check "the page after the letter" test "${first_page:-0}" -gt "${last_letter:-0}"
check "no reading failed" bash -c "! grep -q -F 'reader error:' '$log'"
check "the page in reading order, not its painted order" grep -q -F "היא נקראת Green Shop והיא גדולה." "$spoken"
check "the page's last sentence is read" grep -q -F "כולם שמחו מאוד." "$spoken"
check "nothing before the clicked sentence of the page" bash -c "! grep -q -F 'בשנת 2024' '$spoken'"
check "speech usage rows of the reader" grep -q -E '"reader-[0-9a-f]{32}"' "$usage"
check "speech usage is booked as tts" grep -q -F '"category": "tts"' "$usage"
check "the start timing is logged" grep -q -F "reader timing:" "$log"
check "the log holds no page text" bash -c "! grep -q -F 'spring numbers' '$log' && ! grep -q -F 'היא' '$log'"
for shot in marker-over-letter card-over-letter card-beside-page; do
  check "screenshot $shot" test -s "$folder/shots/$shot.png"
  cp -f "$folder/shots/$shot.png" "$artefacts/scripted-$shot.png" 2>/dev/null
done
if [ "$fail" -ne 0 ]; then
  echo "--- spoken.json"; cat "$spoken"; echo "--- vesk.log"; cat "$log"
fi
exit "$fail"
