#!/usr/bin/env bash
# Installs what is missing, builds, starts a simulated KV5 dock on 127.0.0.2 and
# uploads a generated firmware file to it:
#   - with a display ($DISPLAY or $WAYLAND_DISPLAY set): opens the window
#     KV5FlashUpload; the steps to click are printed below;
#   - without a display: runs kv5flash, the command line, with its progress bar,
#     and confirms that the dock came back with the new firmware.
# The simulated dock is stopped when this script ends. Pass --cli to use the
# command line even where a display is present.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
mode=window
if [ "${1:-}" = "--cli" ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  mode=cli
fi
targets=(kv5flash kv5-dock-sim kv5-make-firmware)
[ "$mode" = window ] && targets+=(KV5FlashUpload)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

dock=127.0.0.2
work=$(mktemp -d)
firmware="$work/KV5-firmware-2.61.bin"
"$build/tools/kv5-make-firmware" --out "$firmware" --version 261 --date "Dec 14 2026 04:25:10"
"$build/sim/kv5-dock-sim" --dock "$dock" --reboot-delay 2000 --report "$work/dock-report.json" >"$work/sim.log" 2>&1 &
sim=$!
stop_sim() {
  kill -TERM "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
}
trap 'stop_sim; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q ready "$work/sim.log" && break; sleep 0.1; done
if ! grep -q ready "$work/sim.log"; then
  echo "The simulated dock did not start:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi

if [ "$mode" = cli ]; then
  echo "== Firmware in the simulated dock at $dock before the upload"
  "$build/cli/kv5flash" info --dock "tcp:$dock"
  echo "== Upload of $firmware (version 2.61), confirmed after the dock's restart"
  "$build/cli/kv5flash" upload "$firmware" --dock "tcp:$dock"
  echo "== Firmware in the dock after the upload"
  "$build/cli/kv5flash" info --dock "tcp:$dock"
else
  cat <<TXT
A simulated KV5 dock is running at $dock (Ethernet). In the window:
  1. type $dock into "IP Address" and tick "Use Ethernet",
  2. tick "Enable Dock",
  3. click "Upload Flash" and open $firmware
     (the simulated dock restarts after the upload; "Enable Dock" is unticked then),
  4. tick "Enable Dock" again and click "Dock Flash Info": the dock reports version 2.61.
Close the window to stop the simulated dock.
TXT
  "$build/app/KV5FlashUpload"
fi
