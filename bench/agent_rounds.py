#!/usr/bin/env python3
"""A scripted agent task of 200 rounds, one tool call each, through halvesta-headless.

The scripted model answers at once, so the time between two rounds' model calls is the engine's
own time for a round (context, attempt, settlement, the tool call and its receipt). Each round is
seen when its line reaches the scripted model's round log, which this script polls.

    bench/agent_rounds.py build/tools/headless/halvesta-headless
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROUNDS = 200


def watch_rounds(log, seen, done):
    """Until `done` is set, appends to `seen` the time each line reaches the round log."""
    offset = 0
    while not done.is_set():
        try:
            with open(log, "rb") as f:
                f.seek(offset)
                chunk = f.read()
        except FileNotFoundError:
            chunk = b""
        now = time.monotonic()
        complete = chunk[: chunk.rfind(b"\n") + 1]
        offset += len(complete)
        seen.extend(now for _ in range(complete.count(b"\n")))
        time.sleep(0.0005)


def main():
    harness = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="halvesta-rounds-") as home:
        data = os.path.join(home, "data")
        script = os.path.join(home, "script.json")
        log = os.path.join(home, "rounds.jsonl")
        usage = {"inputTokens": 1, "outputTokens": 1, "totalTokens": 2, "modelId": "bench"}
        rounds = [{"outcome": {"kind": "tool_calls",
                               "calls": [{"callId": f"c{i}", "name": "list_photos", "args": {"project_id": "P"}}]},
                   "usage": usage} for i in range(ROUNDS - 1)]
        rounds.append({"outcome": {"kind": "no_action", "reason": "done"}, "usage": usage})
        env = dict(os.environ, XDG_DATA_HOME=data, CORVALEN_AI_SCRIPT=script, CORVALEN_AI_SCRIPT_LOG=log)
        proc = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)

        def call(n, cmd, args):
            proc.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": args}) + "\n")
            proc.stdin.flush()
            for line in proc.stdout:
                msg = json.loads(line)
                if msg.get("id") == n:
                    return msg

        projects = call(1, "list_projects", {})["resolve"]
        project = projects[0]["id"]
        for r in rounds:
            r["outcome"].get("calls", [{}])[0].get("args", {}).update({"project_id": project})
        with open(script, "w") as f:
            json.dump({"*": rounds}, f)
        budget = {"maxModelTurns": 200, "maxToolCalls": 1000, "maxDurationSeconds": 7200, "maxCloudImages": 0,
                  "maxCostMinorUsd": 0, "maxContextTokens": 256000, "maxTotalTokens": 2000000,
                  "maxOutputTokens": 4000}
        seen = []
        done = threading.Event()
        watcher = threading.Thread(target=watch_rounds, args=(log, seen, done))
        watcher.start()
        reply = call(2, "agent_request", {"request": {"requestId": "bench", "projectId": project, "command": {
            "type": "StartTask", "goal": "bench", "selectedPhotoIds": [], "targetCount": 1, "consentId": None,
            "budget": budget}}})
        assert reply["resolve"]["ok"], reply
        proc.stdin.close()
        proc.wait(timeout=600)
        done.set()
        watcher.join()
        gaps = [1000 * (b - a) for a, b in zip(seen, seen[1:])]
        print(f"rounds seen {len(seen)}; load {open('/proc/loadavg').read().split()[0]}")
        print(f"engine time per round, rounds 1-20 median {statistics.median(gaps[:20]):.1f} ms; "
              f"rounds 181-200 median {statistics.median(gaps[-20:]):.1f} ms")


if __name__ == "__main__":
    main()
