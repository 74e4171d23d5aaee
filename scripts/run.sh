#!/usr/bin/env bash
# Installs what is missing, builds, starts a simulated KV5 dock on 127.0.0.2 and
# uploads a generated firmware file to it:
#   - with a display ($DISPLAY or $WAYLAND_DISPLAY set): opens the window
#     KV5FlashUpload; the steps to click are printed below;
#   - without a display: runs kv5flash, the command line, with its progress bar,
#     and confirms that the dock came back with the new firmware.
# The simulated dock also serves as a simulated USB dock ("demo", listed among
# the USB devices). The simulated dock is stopped when this script ends.
# Options: --cli uses the command line even where a display is present; --usb
# makes the command line upload over USB instead of Ethernet.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
mode=window
link=tcp
for arg in "$@"; do
  case "$arg" in
    --cli) mode=cli ;;
    --usb) link=usb ;;
    *) echo "usage: $0 [--cli] [--usb]" >&2; exit 2 ;;
  esac
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  mode=cli
fi
targets=(kv5flash kv5-dock-sim kv5-make-firmware)
[ "$mode" = window ] && targets+=(KV5FlashUpload)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

dock=127.0.0.2
work=$(mktemp -d)
# The simulated USB dock is published here, and the programs below look here.
export KV5_USB_SIM_DIR="$work/usb"
firmware="$work/KV5-firmware-2.61.bin"
"$build/tools/kv5-make-firmware" --out "$firmware" --version 261 --date "Dec 14 2026 04:25:10"
"$build/sim/kv5-dock-sim" --dock "$dock" --usb demo --reboot-delay 2000 --report "$work/dock-report.json" >"$work/sim.log" 2>&1 &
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
  target="tcp:$dock"
  where="at $dock"
  if [ "$link" = usb ]; then
    target="usb"
    where="on USB"
    echo "== USB docks"
    "$build/cli/kv5flash" list
  fi
  echo "== Firmware in the simulated dock $where before the upload"
  "$build/cli/kv5flash" info --dock "$target"
  echo "== Upload of $firmware (version 2.61), confirmed after the dock's restart"
  "$build/cli/kv5flash" upload "$firmware" --dock "$target"
  echo "== Firmware in the dock after the upload"
  "$build/cli/kv5flash" info --dock "$target"
else
  cat <<TXT
A simulated KV5 dock is running at $dock (Ethernet) and as the USB device
"\\\\?\\kv5sim#demo#{...}". In the window:
  1. type $dock into "IP Address" and tick "Use Ethernet"
     (or leave "Use Ethernet" unticked and pick the USB device from the list),
  2. tick "Enable Dock",
  3. click "Upload Flash" and open $firmware
     (the simulated dock restarts after the upload; "Enable Dock" is unticked then),
  4. tick "Enable Dock" again and click "Dock Flash Info": the dock reports version 2.61.
Close the window to stop the simulated dock.
TXT
  "$build/app/KV5FlashUpload"
fi
