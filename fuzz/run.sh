#!/usr/bin/env bash
# Builds the fuzz targets, replays every committed past crash (fuzz/regressions/<target>/), then
# fuzzes each target for a bounded time, seeded with the bitmap suite and the tests' small files.
#
# Usage: fuzz/run.sh [--ci] [--time SECONDS] [--jobs N] [--replay] [TARGET...]
#   --ci       60 seconds per target (the default is 300), each from a fixed seed and an empty
#              corpus, so that a run of one commit repeats on another machine of its speed
#   --time S   S seconds per target
#   --jobs N   N fuzzing processes per target (libFuzzer's fork mode)
#   --replay   only replay the committed crashes
#   TARGET     bmp_in, bmp_update, ... (default: every target built)
# A new crash is left in build/fuzz/work/crashes/<target>/ (and printed in base64 when small);
# make it a regression case by copying it into fuzz/regressions/<target>/ once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=300
jobs=1
fixed=
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) secs=60; fixed=1 ;;
    --time) secs="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    --replay) secs=0 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz/run.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

scripts/install-deps.sh --fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 4

root=$PWD
bin=$root/build/fuzz/fuzz
work=$root/build/fuzz/work
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$bin"/fuzz_*; do [ -x "$exe" ] && targets+=("${exe##*/fuzz_}"); done
fi

# Targets write their inputs into a private directory each; whatever a crashed process could
# not remove goes with this one.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantoril-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

# The targets skip inputs that would hold more than 128 MB, so 2 GB is far more than any needs.
# A smaller quarantine and memory handed back to the system keep the fuzzer's own use flat.
opts=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10)
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64:allocator_release_to_os_interval_ms=1000}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

seeds=$scratch/seeds
mkdir -p "$seeds" "$work"
"$root/build/fuzz/fuzz/make_seeds" "$seeds"
suite=$root/../shared/bmpsuite
if [ -d "$suite" ]; then
  for f in "$suite"/*/*.bmp; do
    rel=${f#"$suite"/}
    cp "$f" "$seeds/suite-${rel//\//-}"
  done
else
  echo "fuzz: no bitmap suite at $suite; seeding with the small files only"
fi
if [ -d "$root/../shared/pngsuite" ]; then
  for f in "$root/../shared/pngsuite"/*.png; do cp "$f" "$seeds/pngsuite-${f##*/}"; done
fi

status=0
for t in "${targets[@]}"; do
  exe=$bin/fuzz_$t
  if [ ! -x "$exe" ]; then echo "fuzz: no target $t" >&2; status=1; continue; fi

  # Every target keeps at least one committed input: a replay of nothing proves nothing.
  reg=$root/fuzz/regressions/$t
  if ! compgen -G "$reg/*" >/dev/null; then
    echo "fuzz: $t: no committed inputs in $reg" >&2
    status=1
    continue
  fi
  n=$(find "$reg" -type f | wc -l)
  if "$exe" "${opts[@]}" "$reg"/* >"$work/$t-replay.log" 2>&1; then
    echo "fuzz: $t: $n committed inputs replayed, all pass"
  else
    echo "fuzz: $t: a past crash is back (log: $work/$t-replay.log)"
    tail -n 40 "$work/$t-replay.log"
    status=1
    continue
  fi
  [ "$secs" -gt 0 ] || continue

  corpus=$work/corpus/$t
  crashes=$work/crashes/$t
  mode=()
  [ "$jobs" -gt 1 ] && mode=(-fork="$jobs")
  if [ -n "$fixed" ]; then
    corpus=$scratch/corpus/$t
    mode+=(-seed=1)
  fi
  mkdir -p "$corpus" "$crashes" "$work/logs/$t"
  # A target's committed inputs seed it too.
  extra=()
  [ -d "$reg" ] && extra=("$reg")
  log=$work/$t.log
  rc=0
  (cd "$work/logs/$t" && exec nice -n 10 "$exe" "${opts[@]}" "${mode[@]}" \
    -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$corpus" "$seeds" "${extra[@]}") >"$log" 2>&1 || rc=$?
  # One process prints its final stats; fork mode (--jobs) prints only "#N" progress lines.
  # A search that finds nothing must not end the script (pipefail).
  execs=$( (grep -o 'stat::number_of_executed_units: [0-9]*' "$log" || true) |
    awk '{s+=$2} END {print s+0}')
  if [ "$execs" -eq 0 ]; then
    execs=$( (grep -Eo '^#[0-9]+' "$log" || true) | tail -n 1 | tr -d '#')
  fi
  summary="${secs}s, ${execs:-?} executions, corpus $(find "$corpus" -type f | wc -l) files"
  if grep -q 'Test unit written' "$log"; then
    echo "fuzz: $t: CRASH after $summary (log: $log)"
    grep -E 'ERROR|fuzz check failed|SUMMARY|Test unit written' "$log" | head -n 20 || true
    for unit in $(grep -o 'Test unit written to .*' "$log" | sed 's/^Test unit written to //'); do
      if [ -f "$unit" ] && [ "$(stat -c %s "$unit")" -le 8192 ]; then
        echo "fuzz: $t: the input, in base64:"
        base64 -w 100 "$unit"
      fi
    done
    status=1
  elif [ $rc -ne 0 ]; then
    echo "fuzz: $t: stopped with status $rc after $summary (log: $log)"
    status=1
  else
    echo "fuzz: $t: $summary, no crash"
  fi
done
exit $status
