#!/usr/bin/env bash
# A fleet of docks: one kv5flash upload to N docks against one kv5-dock-sim
# process serving them all, with the dock's real pacing (nothing shortened).
# Per run: wall time and its ratio to one dock's, kv5flash's peak resident
# memory and what each dock above the first adds, its CPU seconds, its peak
# threads and open descriptors (sampled every 100 ms), each dock's result and
# whether the summary line came, the exit code, and the simulator's CPU
# seconds and busiest second (when the simulator runs at 100 % of a core the
# run measures the simulator, not kv5flash).
#
#   bench/fleet.sh [OPTIONS] [tcp N... | usb N... | --nofile L ...]
#
#   tcp N...        uploads over TCP to N docks (127.77.0.1 on, 250 per /24)
#   usb N...        uploads over simulated USB to N docks (kv5-dock-sim --usb)
#   --nofile L      the runs after it: kv5flash under `prlimit --nofile=L`
#                   (0: no limit of ours again)
#   --build DIR     the build folder holding the programs (default: build;
#                   build/bench/bench_fleet sets them itself)
#   --max-parallel M  passed to kv5flash when its --help lists the option
#                   (default: the run's dock count, every dock at once)
#   --timeout S     a kv5flash run still going after S s is interrupted (900)
#   --sim-nice N    runs kv5-dock-sim under `nice -n N` (negative: before
#                   kv5flash's threads, as real docks never wait for the
#                   station's CPU; needs root)
#   --ack-gap MS    the simulated TCP docks' pace: one acknowledgement packet
#                   per MS ms at most (40; 0: at once)
#   --keep DIR      keeps every run's output (JSON lines, standard error,
#                   /usr/bin/time report, samples) in DIR
#
# Without sizes: tcp 1 8 64 256 1000, usb 1 64 256, --nofile 256 tcp 64 256.
# The one-dock run of each link is added when not asked for: it is the base of
# the ratios. Loopback block 127.77.0.0/16 (the test suites use 127.100/16 and
# up); nothing leaves the machine. Needs /usr/bin/time, prlimit and jq.

set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/../build"
maxParallel=""
timeout=900
keep=""
simNice=0
ackGapMs=40
runs=()  # "link docks nofile"

link=""
nofile=0
while (($#)); do
    case "$1" in
    tcp | usb) link="$1" ;;
    --nofile) nofile="${2:?--nofile takes a descriptor count}"; shift ;;
    --build) build="${2:?--build takes a folder}"; shift ;;
    --max-parallel) maxParallel="${2:?--max-parallel takes a count}"; shift ;;
    --timeout) timeout="${2:?--timeout takes seconds}"; shift ;;
    --keep) keep="${2:?--keep takes a folder}"; shift ;;
    --ack-gap) ackGapMs="${2:?--ack-gap takes milliseconds}"; shift ;;
    --sim-nice) simNice="${2:?--sim-nice takes a niceness}"; shift ;;
    -h | --help) sed -n '2,/^$/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *)
        if [[ "$1" =~ ^[0-9]+$ && "$1" -ge 1 && -n "$link" ]]; then
            runs+=("$link $1 $nofile")
        else
            echo "fleet.sh: unexpected '$1' (try --help)" >&2
            exit 2
        fi
        ;;
    esac
    shift
done
if ((${#runs[@]} == 0)); then
    runs=("tcp 1 0" "tcp 8 0" "tcp 64 0" "tcp 256 0" "tcp 1000 0" "usb 1 0" "usb 64 0" "usb 256 0"
        "tcp 64 256" "tcp 256 256")
fi
# The base of each link's ratios goes before the link's first run.
for l in tcp usb; do
    first=-1 have=0
    for i in "${!runs[@]}"; do
        if [[ "${runs[i]}" == "$l "* ]] && ((first < 0)); then first=$i; fi
        if [[ "${runs[i]}" == "$l 1 0" ]]; then have=1; fi
    done
    if ((first >= 0 && !have)); then runs=("${runs[@]:0:first}" "$l 1 0" "${runs[@]:first}"); fi
done

flash="${KV5_FLASH:-$build/cli/kv5flash}"
dockSim="${KV5_DOCK_SIM:-$build/sim/kv5-dock-sim}"
makeFirmware="${KV5_MAKE_FIRMWARE:-$build/tools/kv5-make-firmware}"
for program in "$flash" "$dockSim" "$makeFirmware" /usr/bin/time; do
    [[ -x "$program" ]] || { echo "fleet.sh: $program is missing (build kv5flash kv5-dock-sim kv5-make-firmware)" >&2; exit 2; }
done
for tool in prlimit jq; do
    command -v "$tool" >/dev/null || { echo "fleet.sh: $tool is missing" >&2; exit 2; }
done

work="$(mktemp -d /tmp/kv5-fleet.XXXXXX)"
simPid=""
cleanup() {
    if [[ -n "$simPid" ]]; then
        kill -TERM "$simPid" 2>/dev/null || true
        wait "$simPid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export KV5_HISTORY_DB="$work/history.sqlite"
export KV5_USB_SIM_DIR="$work/usb"
firmware="$work/fw.bin"
"$makeFirmware" --out "$firmware" --version 261 --date "Dec 14 2026" >/dev/null
hasMaxParallel=0
flashHelp="$("$flash" --help 2>&1 || true)"
if [[ "$flashHelp" == *--max-parallel* ]]; then hasMaxParallel=1; fi
clockTicks="$(getconf CLK_TCK)"


# utime + stime of a process in clock ticks (0 once it is gone).
cpuTicks() {
    local -a fields
    if read -r -a fields <"/proc/$1/stat" 2>/dev/null; then
        echo $((fields[13] + fields[14]))
    else
        echo 0
    fi
}

# Samples kv5flash ($1) and the simulator ($2) every 100 ms until kv5flash
# ends; writes "peakThreads peakFds simBusiestPercent" to $3. Times in
# microseconds, integer arithmetic only: the sampler forks nothing but sleep.
sample() {
    local pid=$1 sim=$2 out=$3 threads=0 fds=0 busiest=0
    local key value rest n ticks t i j share
    local -a times=() simTicks=() open=() stat=()
    shopt -s nullglob
    while [[ -e /proc/$pid/status ]]; do
        while read -r key value rest; do
            if [[ "$key" == Threads: ]]; then
                if ((value > threads)); then threads=$value; fi
                break
            fi
        done <"/proc/$pid/status" 2>/dev/null || true
        open=(/proc/"$pid"/fd/*)
        n=${#open[@]}
        if ((n > fds)); then fds=$n; fi
        ticks=""
        if read -r -a stat <"/proc/$sim/stat" 2>/dev/null; then ticks=$((stat[13] + stat[14])); fi
        t=${EPOCHREALTIME/[.,]/}
        if [[ -n "$ticks" ]]; then
            times+=("$t")
            simTicks+=("$ticks")
            # The simulator's share of one core over the last second (or a
            # little more).
            i=$((${#times[@]} - 1))
            for ((j = i - 1; j >= 0; j--)); do
                if ((t - times[j] >= 1000000)); then
                    share=$((100 * (ticks - simTicks[j]) * 1000000 / (clockTicks * (t - times[j]))))
                    if ((share > busiest)); then busiest=$share; fi
                    times=("${times[@]:j}")
                    simTicks=("${simTicks[@]:j}")
                    break
                fi
            done
        fi
        sleep 0.1
    done
    echo "$threads $fds $busiest" >"$out"
}

# The docks of a run, as kv5-dock-sim and kv5flash take them.
tcpAddress() { echo "127.77.$((($1 - 1) / 250)).$((($1 - 1) % 250 + 1))"; }
usbName() { printf 'fleet%04d' "$1"; }

# One run; appends a row to $work/rows.
run() {
    local link=$1 docks=$2 limit=$3
    local dir="$work/run-$link-$docks-$limit"
    mkdir -p "$dir"
    local -a simArgs=(--no-discovery) flashArgs=(upload "$firmware" --json --no-history)
    local i
    for ((i = 1; i <= docks; i++)); do
        if [[ $link == tcp ]]; then
            simArgs+=(--dock "$(tcpAddress "$i")")
        else
            simArgs+=(--usb "$(usbName "$i")")
        fi
    done
    [[ $link == usb ]] && flashArgs+=(--usb-backend sim)
    # Each simulated TCP dock acknowledges at its own pace, as a dock writing its
    # flash does (USB docks do so already): a simulator that serves a thousand
    # docks from one thread would otherwise answer a backlog with a burst.
    [[ $link == tcp ]] && simArgs+=(--ack-gap "$ackGapMs")
    ((hasMaxParallel)) && flashArgs+=(--max-parallel "${maxParallel:-$docks}")

    nice -n "$simNice" "$dockSim" "${simArgs[@]}" >"$dir/sim.out" 2>"$dir/sim.err" &
    simPid=$!
    local waited=0
    until grep -q '^kv5-dock-sim: ready' "$dir/sim.out" 2>/dev/null; do
        if ! kill -0 "$simPid" 2>/dev/null || ((waited > 1200)); then
            echo "fleet.sh: kv5-dock-sim did not start $docks $link docks:" >&2
            tail -n 5 "$dir/sim.err" >&2
            exit 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    for ((i = 1; i <= docks; i++)); do
        if [[ $link == tcp ]]; then
            flashArgs+=(--dock "tcp:$(tcpAddress "$i")")
        else
            local name guid
            name="$(usbName "$i")"
            read -r guid <"$KV5_USB_SIM_DIR/$name/guid"
            flashArgs+=(--dock "usb:\\\\?\\kv5sim#$name#${guid,,}")
        fi
    done

    local -a limitArgs=()
    ((limit > 0)) && limitArgs=(prlimit "--nofile=$limit")
    local simBefore start end timePid flashPid rc=0
    simBefore="$(cpuTicks "$simPid")"
    start=${EPOCHREALTIME/[.,]/}
    /usr/bin/time -v -o "$dir/time.txt" "${limitArgs[@]}" "$flash" "${flashArgs[@]}" \
        >"$dir/flash.jsonl" 2>"$dir/flash.err" &
    timePid=$!
    flashPid=""
    # kv5flash is /usr/bin/time's child (prlimit, when there, execs it).
    for ((i = 0; i < 200; i++)); do
        read -r flashPid _ <"/proc/$timePid/task/$timePid/children" 2>/dev/null || true
        [[ -z "$flashPid" ]] || break
        sleep 0.01
    done
    local samplerPid=""
    if [[ -n "$flashPid" ]]; then
        sample "$flashPid" "$simPid" "$dir/samples" &
        samplerPid=$!
    fi
    local deadline=$((start + timeout * 1000000)) timedOut=0
    while kill -0 "$timePid" 2>/dev/null; do
        if ((${EPOCHREALTIME/[.,]/} > deadline)); then
            timedOut=1
            [[ -n "$flashPid" ]] && kill -INT "$flashPid" 2>/dev/null
            break
        fi
        sleep 0.2
    done
    wait "$timePid" || rc=$?
    end=${EPOCHREALTIME/[.,]/}
    [[ -n "$samplerPid" ]] && wait "$samplerPid"
    local simAfter
    simAfter="$(cpuTicks "$simPid")"
    local simPeak
    simPeak="$(awk '/^VmHWM:/ { print $2 }' "/proc/$simPid/status" 2>/dev/null || true)"
    if ! kill -TERM "$simPid" 2>/dev/null; then
        echo "fleet.sh: kv5-dock-sim ended during the run:" >&2
        tail -n 5 "$dir/sim.err" >&2
    fi
    wait "$simPid" || true
    simPid=""

    local threads=0 fds=0 busiest=0
    [[ -s "$dir/samples" ]] && read -r threads fds busiest <"$dir/samples"
    local rssKb user sys signal
    rssKb="$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$dir/time.txt")"
    user="$(awk -F': ' '/User time/ { print $2 }' "$dir/time.txt")"
    sys="$(awk -F': ' '/System time/ { print $2 }' "$dir/time.txt")"
    signal="$(sed -n 's/.*terminated by signal \([0-9]*\).*/\1/p' "$dir/time.txt")"
    local exitText=$rc
    [[ -n "$signal" ]] && exitText="sig$signal"
    ((timedOut)) && exitText="$exitText(timeout)"
    local doneCount results summary others
    doneCount="$(jq -R -r 'fromjson? | select(.event == "result" and .result == "done") | .dock' "$dir/flash.jsonl" | wc -l)"
    results="$(jq -R -r 'fromjson? | select(.event == "result") | .dock' "$dir/flash.jsonl" | wc -l)"
    summary=no
    jq -R -e 'fromjson? | select(.event == "summary")' "$dir/flash.jsonl" >/dev/null 2>&1 && summary=yes
    others="$(jq -R -r 'fromjson? | select(.event == "result" and .result != "done") | .result' "$dir/flash.jsonl" |
        sort | uniq -c | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }')"
    printf '%s\t' "$link" "$docks" "$limit" "$(((end - start) / 1000))" "$rssKb" "$user" "$sys" "$threads" "$fds" \
        "$doneCount" "$results" "$summary" "$exitText" "$((simAfter - simBefore))" "$busiest" "${simPeak:-0}" \
        >"$dir/row"
    printf '%s\n' "${others:--}" >>"$dir/row"
    cat "$dir/row" >>"$work/rows"
    if [[ -n "$keep" ]]; then
        mkdir -p "$keep"
        cp -r "$dir" "$keep/"
    fi
    printf 'fleet.sh: %s %s docks%s: %s of %s done, exit %s\n' "$link" "$docks" \
        "$( ((limit > 0)) && echo " (nofile $limit)")" "$doneCount" "$docks" "$exitText" >&2
}

# How busy the machine is without us: the share of all cores in use over one
# second before the first run (other programs' load slows every run).
cpuBusy() {
    local -a a b
    read -r -a a </proc/stat
    sleep 1
    read -r -a b </proc/stat
    local total=0 idle i
    for ((i = 1; i <= 8; i++)); do total=$((total + b[i] - a[i])); done  # guest time is in user already
    idle=$((b[4] - a[4] + b[5] - a[5]))
    echo $((total > 0 ? 100 * (total - idle) / total : 0))
}
busyBefore="$(cpuBusy)"
for r in "${runs[@]}"; do
    # shellcheck disable=SC2086
    run $r
done

echo
echo "kv5flash upload, one process, against one kv5-dock-sim process (real pacing, simulator at nice $simNice);" \
    "$(nproc) cores, ${busyBefore} % busy before the runs"
awk -F '\t' -v hz="$clockTicks" -v maxp="$hasMaxParallel" '
    { row[NR] = $0 }
    $2 == 1 && $3 == 0 { baseWall[$1] = $4; baseRss[$1] = $5 }
    END {
        printf "%-4s %5s %6s %7s %6s %7s %8s %7s %7s %6s %10s %7s %6s %7s %8s %7s  %s\n",
            "link", "docks", "nofile", "wall_s", "x1dock", "rss_MiB", "KiB/dock", "cpu_s",
            "threads", "fds", "done", "summary", "exit", "sim_s", "sim_peak", "sim_MiB", "other results"
        for (i = 1; i <= NR; i++) {
            split(row[i], f, "\t")
            ratio = (f[1] in baseWall && baseWall[f[1]] > 0) ? sprintf("%.2f", f[4] / baseWall[f[1]]) : "-"
            other = f[17]
            if (f[11] < f[2]) {
                missing = sprintf("%d without a result", f[2] - f[11])
                other = other == "-" ? missing : other ", " missing
            }
            perDock = (f[2] > 1 && f[1] in baseRss) ? sprintf("%.0f", (f[5] - baseRss[f[1]]) / (f[2] - 1)) : "-"
            printf "%-4s %5d %6s %7.1f %6s %7.1f %8s %7.2f %7d %6d %10s %7s %6s %7.2f %7d%% %7.1f  %s\n",
                f[1], f[2], (f[3] > 0 ? f[3] : "-"), f[4] / 1000, ratio, f[5] / 1024, perDock, f[6] + f[7],
                f[8], f[9], f[10] "/" f[2], f[12], f[13], f[14] / hz, f[15], f[16] / 1024,
                other
        }
        if (!maxp) print "(this kv5flash has no --max-parallel: it runs every dock at once)"
    }' "$work/rows"
