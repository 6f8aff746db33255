#!/usr/bin/env bash
# Whole-program figures of tavrel-acp: runs bench/e2e/driver.mjs in each of its modes several
# times against the Release build and prints one table (the median of the runs, and their
# spread), with the machine's core count and load average before and after.
#
# Usage: bench/e2e/run.sh [RUNS]   (default 3)
# Environment: BUILD_DIR (default build/release), AGENT=native|node (default native: the C++
# test agent's instant ACP mode; node: the ACP SDK test agent), MESSAGES (latency messages per
# run, default 100), THROUGHPUT_MESSAGES (default 200), OUT (a file that keeps the raw JSON lines),
# BASELINE_PROGRAM (the path of a second tavrel-acp binary, e.g. a copy built from an earlier
# commit: each run then measures that binary and the build's one in turn, mode by mode, so both
# see the same machine load, and the table has one column for each).
# Build first: scripts/build.sh Release tavrel-acp tavrel_test_agent
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-3}
build=${BUILD_DIR:-build/release}
agent=${AGENT:-native}
messages=${MESSAGES:-100}
throughput_messages=${THROUGHPUT_MESSAGES:-200}
out=${OUT:-$(mktemp -t tavrel-bench-XXXXXX.jsonl)}
program=$build/src/tavrel-acp
native=$build/tests/tavrel_test_agent
baseline=${BASELINE_PROGRAM:-}
for file in "$program" $([[ -n $baseline ]] && echo "$baseline") $([[ $agent == native ]] && echo "$native"); do
  [[ -x $file ]] || { echo "missing $file: scripts/build.sh Release tavrel-acp tavrel_test_agent" >&2; exit 2; }
done
[[ -d tests/peers/node_modules ]] || { echo "tests/peers/node_modules is missing (npm ci there)" >&2; exit 2; }

# One driver run of each program under test, the baseline first; each JSON line is tagged with
# the program it measured.
drive() {
  if [[ -n $baseline ]]; then
    node bench/e2e/driver.mjs --program "$baseline" --agent "$agent" --native-agent "$native" "$@" |
      sed 's/^{/{"program":"baseline",/' >>"$out"
  fi
  node bench/e2e/driver.mjs --program "$program" --agent "$agent" --native-agent "$native" "$@" |
    sed 's/^{/{"program":"build",/' >>"$out"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$out"
for ((i = 1; i <= runs; i++)); do
  drive --mode latency --agents 1 --channels 1 --messages "$messages"
  drive --mode throughput --agents 4 --channels 20 --messages "$throughput_messages"
  drive --mode idle --agents 4 --channels 4 --messages 20
  drive --mode startup --agents 4 --lazy --runs 5
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$out" "$runs" "$agent" "$(nproc)" "$load_before" "$load_after" "$baseline" <<'EOF'
import json, statistics, sys
path, runs, agent, cores, before, after, baseline = sys.argv[1:]
rows = [json.loads(line) for line in open(path) if line.strip()]
programs = ["baseline", "build"] if baseline else ["build"]
def values(mode, pick):
    return {p: [pick(r) for r in rows if r["mode"] == mode and r.get("program") == p] for p in programs}
def cell(vs, unit):
    if not vs: return "-"
    return f"{statistics.median(vs):.2f} {unit} ({min(vs):.2f}–{max(vs):.2f})"
table = [
    ("stored -> session/prompt at the agent, p50", "", values("latency", lambda r: r["stored_to_prompt_ms"]["p50"]), "ms"),
    ("stored -> session/prompt at the agent, p99", "", values("latency", lambda r: r["stored_to_prompt_ms"]["p99"]), "ms"),
    ("  of which the harness's own, p50", "< 5 ms", values("latency", lambda r: r["harness_ms"]["p50"]), "ms"),
    ("  of which the harness's own, p99", "", values("latency", lambda r: r["harness_ms"]["p99"]), "ms"),
    ("  relay delivery to the program, p50", "", values("latency", lambda r: r["relay_delivery_ms"]["p50"]), "ms"),
    ("  relay serving the turn's HTTP reads, p50", "", values("latency", lambda r: r["relay_http_busy_ms"]["p50"]), "ms"),
    ("  agent's pipe read, p50", "", values("latency", lambda r: r["agent_pipe_read_ms"]["p50"]), "ms"),
    ("stored -> reply stored, p50", "", values("latency", lambda r: r["stored_to_reply_stored_ms"]["p50"]), "ms"),
    ("stored -> reply stored, p99", "", values("latency", lambda r: r["stored_to_reply_stored_ms"]["p99"]), "ms"),
    ("throughput, 20 channels, 4 agents", "", values("throughput", lambda r: r["messages_per_s"]), "msg/s"),
    ("  harness CPU per message", "", values("throughput", lambda r: r["harness_cpu_ms_per_message"]), "ms"),
    ("  relay CPU per message", "", values("throughput", lambda r: r["relay_cpu_ms_per_message"]), "ms"),
    ("idle RSS, 4 agents, after start", "< 20 MB", values("idle", lambda r: r["after_start"]["rss_kb"] / 1024), "MB"),
    ("  anonymous part", "", values("idle", lambda r: r["after_start"]["anon_kb"] / 1024), "MB"),
    ("idle RSS, 4 agents, after 20 turns", "< 20 MB", values("idle", lambda r: r["after_turns"]["rss_kb"] / 1024), "MB"),
    ("start-up to presence online, --lazy-pool, p50", "< 300 ms", values("startup", lambda r: r["to_online_ms"]["p50"]), "ms"),
]
print(f"tavrel-acp whole-program figures: {runs} runs, agent {agent}, {cores} cores, "
      f"load average {before} before, {after} after")
if baseline:
    print(f"baseline: {baseline}; build: the build directory's tavrel-acp (run in turn, baseline first)")
    print(f"{'figure':<48} {'goal':<9} {'baseline, median of runs (min–max)':<38} build, median of runs (min–max)")
else:
    print(f"{'figure':<48} {'goal':<9} median of runs (min–max)")
for name, goal, vs, unit in table:
    print(f"{name:<48} {goal:<9} " + " ".join(f"{cell(vs[p], unit):<38}" for p in programs).rstrip())
print(f"raw lines: {path}")
EOF
