#!/usr/bin/env bash
# Runs README's Slurm examples on a one-machine cluster of its own: the array's joined CSV
# must equal one --csv run, and a task cancelled mid-way must complete with --resume.
# Usage: scripts/slurm-check.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tool=$(realpath "${1:-build/default}/tools/vantoril-balance")

if [ "$(id -u)" -ne 0 ]; then
  echo "slurm-check: skipped: munged, slurmctld and slurmd are started here, which needs root"
  exit 0
fi
scripts/install-deps.sh --cluster

S=$(mktemp -d /tmp/vantoril-slurm.XXXXXX)
chmod 755 "$S"
start=$(date +%s.%N)
say() { echo "slurm-check: $(printf %.1f "$(echo "$(date +%s.%N) - $start" | bc)") s: $*"; }
fail() { say "FAILED: $*"; exit 1; }

# Stops the daemons by the pids in their pid files, waiting for them to go (slurmctld saves
# its state first).
stop() {
  local pids=() pid f
  for f in "$@"; do
    pid=$(cat "$f" 2>/dev/null) || continue
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && pids+=("$pid")
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  done
}
# Waits for a job (all of an array) to end; prints the highest exit status of its tasks.
finished() {
  for _ in $(seq 600); do [ -z "$(squeue -h -j "$1" 2>/dev/null)" ] && break; sleep 0.05; done
  [ -z "$(squeue -h -j "$1")" ] || fail "job $1 did not end"
  scontrol -o show job "$1" | sed -n 's/.* ExitCode=\([0-9]*\):.*/\1/p' | sort -n | tail -n 1
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -s "$S/slurmctld.pid" ]; then
    scancel --full --quiet --user=root 2>/dev/null || true
    for _ in $(seq 50); do [ -z "$(squeue -h 2>/dev/null)" ] && break; sleep 0.1; done
  fi
  stop "$S/slurmd.pid" "$S/slurmctld.pid"
  stop "$S/munge/munged.pid"
  [ $status -eq 0 ] || { for f in "$S"/log/*.log; do [ -f "$f" ] && tail -n 20 "$f"; done; } >&2
  rm -rf "$S"
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# munged with a key, socket and pid file of its own.
mkdir -p "$S/munge" "$S/state" "$S/spool" "$S/log" "$S/work"
dd if=/dev/urandom of="$S/munge/munge.key" bs=1024 count=1 status=none
chown -R munge:munge "$S/munge"
chmod 700 "$S/munge"
chmod 400 "$S/munge/munge.key"
sock=$S/munge/munge.socket
runuser -u munge -- /usr/sbin/munged --force --socket="$sock" --key-file="$S/munge/munge.key" \
  --pid-file="$S/munge/munged.pid" --log-file="$S/munge/munged.log" \
  --seed-file="$S/munge/munged.seed"
munge -n -S "$sock" | unmunge -S "$sock" >/dev/null || fail "munge does not answer"

# Two free ports, so that no other Slurm on the machine is disturbed.
read -r ctlport dport < <(/usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
host=$(hostname -s)
cpus=$(slurmd -C | sed -n 's/.*CPUs=\([0-9]*\).*/\1/p' | head -n 1)
mem=$(slurmd -C | sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p' | head -n 1)
export SLURM_CONF=$S/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=vantoril
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctlport
SlurmdPort=$dport
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$sock
StateSaveLocation=$S/state
SlurmdSpoolDir=$S/spool
SlurmctldPidFile=$S/slurmctld.pid
SlurmdPidFile=$S/slurmd.pid
SlurmctldLogFile=$S/log/slurmctld.log
SlurmdLogFile=$S/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MinJobAge=300
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=debug Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
for _ in $(seq 200); do sinfo -h -o %T 2>/dev/null | grep -q idle && break; sleep 0.1; done
sinfo -h -o %T | grep -q idle || fail "the node did not come up"
say "cluster up on $host"

# Pictures of several formats and sizes, one not a picture, one name that CSV quotes.
/usr/bin/python3 - "$S/scans" <<'EOF'
import os, sys
import numpy as np
from PIL import Image
d = sys.argv[1]
os.makedirs(d + "/sub")
for k in range(40):
    w, h = 40 + 7 * k, 30 + 5 * k
    y, x = np.mgrid[0:h, 0:w]
    rgb = np.stack([(x * k) % 256, (y * 3 + k) % 256, ((x ^ y) * 5) % 256], axis=-1)
    name = ("sub/" if k % 3 == 0 else "") + ("scan, %02d" % k if k == 7 else "scan%02d" % k)
    Image.fromarray(rgb.astype(np.uint8)).save("%s/%s.%s" % (d, name, ("png", "jpg", "bmp")[k % 3]))
y, x = np.mgrid[0:1200, 0:1600]
big = np.stack([(x // 7) % 256, (y // 5) % 256, ((x * y) // 97) % 256], axis=-1)
Image.fromarray(big.astype(np.uint8)).save(d + "/../big.jpg", quality=90)
open(d + "/notes.txt", "w").write("not a picture\n")  # passed over by -r
cut = open(d + "/scan02.bmp", "rb").read(300)
open(d + "/cut.bmp", "wb").write(cut)  # a picture that ends early: an error record
EOF
PATH=$(dirname "$tool"):$PATH
export PATH

# README's array example, its folder ours.
example() {
  awk -v first="$1" 'index($0, first) { keep = 1 } keep && /^```/ { exit } keep' "$root/README.md"
}
script=$(example '# Slurm: sbatch --array=1-64 measure.sh')
join=$(example '# one header, then every shard')
[ -n "$script" ] && [ -n "$join" ] || fail "README's Slurm example not found"
cd "$S/work"
printf '#!/bin/sh\n%s\n' "$script" | sed "s|/data/scans|$S/scans|" >measure.sh
vantoril-balance --csv -r "$S/scans" >"$S/one.csv" 2>/dev/null || [ $? -eq 1 ] || fail "one --csv run"
say "pictures made"
status=$(finished "$(sbatch --parsable --array=1-4 measure.sh)")
[ "$status" = 1 ] || fail "the array's exit status is $status, not 1 (one file is not a picture)"
eval "$join"
[ "$(head -n 1 all.csv)" = "$(head -n 1 "$S/one.csv")" ] || fail "the joined header"
cmp <(tail -n +2 all.csv | sort) <(tail -n +2 "$S/one.csv" | sort) ||
  fail "the joined shards differ from one --csv run"
say "array of 4: the joined CSV holds one run's $(($(wc -l <all.csv) - 1)) records"

# README's report from shards: the last task to complete joins the parts.
report=$(example '# Slurm: sbatch --array=1-64 report.sh')
[ -n "$report" ] || fail "README's report example not found"
printf '#!/bin/sh\n%s\n' "$report" | sed "s|/data/scans|$S/scans|; s|/data/report|$S/report|" >report.sh
status=$(finished "$(sbatch --parsable --array=1-4 report.sh)")
[ "$status" = 1 ] || fail "the report array's exit status is $status, not 1"
cmp "$S/report/balance.csv" "$S/one.csv" || fail "the report's balance.csv is not one run's"
pictures=$(cat "$S"/report/report/*.html | grep -o '<li id="p[0-9]*"' | sort -u | wc -l)
[ "$pictures" -eq "$(($(wc -l <"$S/one.csv") - 1))" ] || fail "the report shows $pictures pictures"
say "report of 4 shards: every one of its $pictures pictures"

# A task cancelled mid-way, then the array again with --resume: done shards measure nothing.
mkdir "$S/many"
for k in $(seq 1000 2499); do ln "$S/big.jpg" "$S/many/$k.jpg"; done
vantoril-balance --csv -r "$S/many" >"$S/many.csv"
rm -f shard-*.csv all.csv
resume=$(example '# Slurm: sbatch --array=1-64 --requeue measure.sh')
[ -n "$resume" ] || fail "README's --resume example not found"
printf '#!/bin/sh\n%s\n' "$resume" | sed "s|/data/scans|$S/many|" >resume.sh
job=$(sbatch --parsable --array=1-3 --cpus-per-task=1 resume.sh)
for _ in $(seq 300); do [ "$({ wc -l <shard-2.csv; } 2>/dev/null || echo 0)" -gt 20 ] && break; sleep 0.02; done
scancel "${job}_2"
finished "$job" >/dev/null
left=$(($(wc -l <shard-2.csv) - 1))
say "task 2 cancelled with $left of 500 records"
[ "$left" -lt 500 ] || fail "task 2 ended before it was cancelled"
status=$(finished "$(sbatch --parsable --array=1-3 --cpus-per-task=1 resume.sh)")
[ "$status" = 0 ] || fail "the resumed array's exit status is $status"
eval "$join"
cmp <(tail -n +2 all.csv | sort) <(tail -n +2 "$S/many.csv" | sort) ||
  fail "the resumed shards differ from one --csv run"
[ "$(wc -l <all.csv)" -eq 1501 ] || fail "a picture measured twice or not at all"
say "passed: the cancelled task resumed, each picture once"
