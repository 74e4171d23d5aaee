#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan; the "fuzz" preset) and runs
# each one for SECONDS (default 60), one after the other, starting from its
# stored corpus fuzz/corpus/<target>/.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. bash scripts/fuzz.sh 300 config
#
# Targets: the names of fuzz/fuzz_<target>.cpp (all of them when none is given).
# New inputs libFuzzer finds go to a temporary folder (printed at the end; keep
# the interesting ones by copying them into fuzz/corpus/<target>/). A crash,
# leak or time-out reproducer is copied into fuzz/corpus/<target>/, where the
# fuzz_replay_<target> test of every build replays it from then on.
#
# Environment: BUILD_DIR (default build-fuzz), JOBS (build jobs, default 2),
# FUZZ_ARGS (more libFuzzer options, e.g. "-max_len=600").
# Exit codes: 0 nothing found; 1 a target found a fault (reproducers copied);
# 2 bad arguments or the build failed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; }

seconds=60
if [[ $# -gt 0 ]]; then
  case "$1" in
    -h|--help) usage; exit 0 ;;
    ''|*[!0-9]*) echo "SECONDS must be a whole number, not '$1'" >&2; usage >&2; exit 2 ;;
    *) seconds=$1; shift ;;
  esac
fi

all_targets=()
for source in fuzz/fuzz_*.cpp; do
  name=${source#fuzz/fuzz_}
  all_targets+=("${name%.cpp}")
done
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  if [[ ! -f fuzz/fuzz_$t.cpp ]]; then
    echo "no fuzz target '$t' (have: ${all_targets[*]})" >&2
    exit 2
  fi
done

build=${BUILD_DIR:-build-fuzz}
echo "== configuring and building the fuzz targets in $build"
if ! cmake --preset fuzz -B "$build" >/dev/null \
  || ! cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]/#/fuzz_}"; then
  echo "build failed; needs clang++ and libclang-rt-14-dev (bash scripts/install-deps.sh)" >&2
  exit 2
fi

work=$(mktemp -d -t kv5-fuzz.XXXXXX)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

found=0
summary=()
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/$t
  mkdir -p "$work/$t/new" "$work/$t/artifacts"
  echo "== fuzz_$t for $seconds s (corpus $corpus, new inputs in $work/$t/new)"
  # One process, one job: the machine is shared. The first corpus folder takes
  # the new inputs; the stored corpus is only read.
  set +e
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 ${FUZZ_ARGS:-} \
    -artifact_prefix="$work/$t/artifacts/" "$work/$t/new" "$corpus" 2>&1 | tee "$work/$t/log" \
    | grep -E --line-buffered '^#[0-9]+[[:space:]]+(DONE|INITED)|ERROR|SUMMARY|Test unit written'
  status=${PIPESTATUS[0]}
  set -e
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t/log" | tail -1 || true)
  reproducers=$(find "$work/$t/artifacts" -type f | sort)
  if [[ -n $reproducers ]]; then
    found=1
    for r in $reproducers; do
      cp "$r" "$corpus/"
      echo "reproducer copied to $corpus/$(basename "$r")"
    done
    summary+=("fuzz_$t: FOUND a fault (exit $status), reproducers in $corpus/, log $work/$t/log")
  elif [[ $status -ne 0 ]]; then
    found=1
    summary+=("fuzz_$t: stopped with exit $status and no reproducer, log $work/$t/log")
  else
    summary+=("fuzz_$t: nothing found; ${done_line:-no DONE line}; $(find "$work/$t/new" -type f | wc -l) new inputs")
  fi
done

echo "== summary (logs and new inputs in $work)"
printf '%s\n' "${summary[@]}"
exit "$found"
