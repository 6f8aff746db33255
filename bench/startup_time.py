#!/usr/bin/env python3
"""Start-up time of the long-running mode, to presence "online".

Starts the Node test relay (tests/peers/nostr_relay.mjs) and runs the built tavrel-acp against it
with the ACP SDK test agent (tests/peers/acp_agent.mjs), eager with 4 agents and with
--lazy-pool, several times each. For every run it reports, from the process start (taken just
before exec) and the timestamps of the program's own log lines:
  total   process start -> "presence set to online"
  pool    "tavrel-acp starting" -> "agent_pool_ready" (the agents' start, eager only)
  own     total - pool: the harness's own share (process start, configuration, relay connection,
          authentication, discovery, subscriptions, presence)
and the median of each. The program is stopped with SIGTERM after each run.

Usage: bench/startup_time.py [BUILD_DIR] [RUNS]   (default build/release, 7)
"""
import datetime
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
PROGRAM = os.path.join(BUILD, "src/tavrel-acp")
PEERS = os.path.join(ROOT, "tests/peers")
KEY = "0000000000000000000000000000000000000000000000000000000000000001"
LINE_LIMIT_S = 120


def stamp(line):
    """The UTC time at the start of a log line, in seconds since the epoch."""
    text = line.split(" ", 1)[0].rstrip("Z")
    when = datetime.datetime.strptime(text[:26], "%Y-%m-%dT%H:%M:%S.%f")
    return when.replace(tzinfo=datetime.timezone.utc).timestamp()


def one_run(relay_url, agent_cmd, extra):
    args = [PROGRAM, "--relay-url", relay_url, "--private-key", KEY, "--agent-command",
            agent_cmd, "--agents", "4", "--respond-to", "anyone"] + extra
    env = dict(os.environ)
    env.pop("TAVREL_LOG", None)
    start = time.time()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            text=True)
    times = {}
    deadline = time.time() + LINE_LIMIT_S
    for line in proc.stdout:
        if "tavrel-acp starting" in line:
            times["starting"] = stamp(line)
        elif "agent_pool_ready" in line:
            times["pool_ready"] = stamp(line)
        elif "presence set to online" in line:
            times["online"] = stamp(line)
            break
        if time.time() > deadline:
            break
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=30)
    if "online" not in times:
        raise SystemExit("the program did not reach presence online")
    total = times["online"] - start
    pool = times["pool_ready"] - times["starting"] if "pool_ready" in times else 0.0
    return total * 1000, pool * 1000, (total - pool) * 1000


def main():
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "events.jsonl")
        relay = subprocess.Popen(["node", os.path.join(PEERS, "nostr_relay.mjs"), "--store", store],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 start_new_session=True)
        port = relay.stdout.readline().strip()
        agent = os.path.join(tmp, "acp-agent")
        with open(agent, "w") as f:
            f.write("#!/bin/sh\nexec node '%s' \"$@\"\n" % os.path.join(PEERS, "acp_agent.mjs"))
        os.chmod(agent, 0o755)
        url = "ws://127.0.0.1:%s" % port
        try:
            for name, extra in (("eager, 4 agents", []), ("--lazy-pool, 4 slots", ["--lazy-pool"])):
                rows = [one_run(url, agent, extra) for _ in range(RUNS)]
                med = [statistics.median(col) for col in zip(*rows)]
                print(json.dumps({"mode": name, "runs": RUNS,
                                  "median_ms": {"total": round(med[0], 1), "pool": round(med[1], 1),
                                                "own": round(med[2], 1)},
                                  "runs_ms": [[round(v, 1) for v in r] for r in rows]}))
        finally:
            os.killpg(relay.pid, signal.SIGKILL)


if __name__ == "__main__":
    main()
