#!/usr/bin/env python3
"""Formal edits and PauseTask while ten scripted agent tasks run, through halvesta-headless.

Ten projects (copies of the demo project's photos) each run one StartTask of 200 scripted rounds,
one "list_photos" call each, answered at once, so the ten runs keep the store's writer busy. Meanwhile
"execute_gui_command" SetPhotoNote on an eleventh project, one after another, is timed from the line
sent to its reply (the wait for the write lock plus the edit itself), beside the same edits before any
task runs (after one untimed call and one untimed edit, so start-up is not counted); then
"agent_request" PauseTask of each running task is timed the same way.

    bench/agent_concurrency.py build/tools/headless/halvesta-headless
"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

TASKS = 10
ROUNDS = 200
EDITS = 100


class Harness:
    def __init__(self, path, env):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.next = 0

    def call(self, cmd, args):
        self.next += 1
        n = self.next
        start = time.monotonic()
        self.proc.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            msg = json.loads(line)
            if msg.get("id") == n:
                return msg, 1000 * (time.monotonic() - start)
        raise RuntimeError("harness closed")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=900)


def p99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def main():
    harness = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="halvesta-concurrency-") as home:
        data = os.path.join(home, "data")
        script = os.path.join(home, "script.json")
        env = dict(os.environ, XDG_DATA_HOME=data, CORVALEN_AI_ENGINE="local", CORVALEN_AI_SCRIPT=script)
        env.pop("CORVALEN_AI_SCRIPT_LOG", None)
        h = Harness(harness, env)
        demo = h.call("list_projects", {})[0]["resolve"][0]["id"]
        h.close()
        db_path = next(os.path.join(r, f) for r, _, fs in os.walk(data) for f in fs if f == "projects.sqlite")
        db = sqlite3.connect(db_path)
        projects = [f"bench-{k}" for k in range(TASKS)] + ["edits"]
        for p in projects:
            db.execute("INSERT INTO projects(id,title,created_at,updated_at) VALUES(?,'B','2026-01-01T00:00:00+00:00',"
                       "'2026-01-01T00:00:00+00:00')", (p,))
            db.execute("INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,"
                       "width,height,thumbnail_path,preview_path,created_at) SELECT id||'-'||?1,?1,import_index,"
                       "original_path,filename,file_size,content_sha256,width,height,thumbnail_path,preview_path,"
                       "created_at FROM photos WHERE project_id=?2", (p, demo))
        db.commit()
        revision = db.execute("SELECT revision FROM projects WHERE id='edits'").fetchone()[0]
        photo = db.execute("SELECT id FROM photos WHERE project_id='edits' ORDER BY import_index LIMIT 1").fetchone()[0]
        db.close()
        rounds = {}
        for p in projects[:TASKS]:
            steps = [{"outcome": {"kind": "tool_calls",
                                  "calls": [{"callId": f"c{i}", "name": "list_photos", "args": {"project_id": p}}]}}
                     for i in range(ROUNDS - 1)]
            steps.append({"outcome": {"kind": "no_action", "reason": "done"}})
            rounds[p] = steps
        with open(script, "w") as f:
            json.dump(rounds, f)
        budget = {"maxModelTurns": ROUNDS, "maxToolCalls": 1000, "maxDurationSeconds": 7200, "maxCloudImages": 0,
                  "maxCostMinorUsd": 0, "maxContextTokens": 256000, "maxTotalTokens": 2000000,
                  "maxOutputTokens": 4000}
        h = Harness(harness, env)
        serial = 0

        def edit():
            nonlocal serial, revision
            serial += 1
            reply, ms = h.call("execute_gui_command", {"request": {
                "commandId": f"edit-{serial}", "projectId": "edits", "expectedProjectRevision": revision,
                "causationId": None, "idempotencyKey": f"key-{serial}",
                "command": {"type": "SetPhotoNote", "photoId": photo, "note": f"note {serial}"}}})
            assert reply.get("resolve", {}).get("ok"), reply
            revision = reply["resolve"]["revision"]
            return ms

        # Warm-up, untimed: the first reply waits for the harness's start-up, the first edit reads the
        # project into the store's kept view.
        h.call("list_projects", {"reply": "summary"})
        edit()
        quiet = [edit() for _ in range(EDITS)]
        tasks = []
        for p in projects[:TASKS]:
            reply, _ = h.call("agent_request", {"request": {"requestId": f"start-{p}", "projectId": p, "command": {
                "type": "StartTask", "goal": p, "selectedPhotoIds": [], "targetCount": 1, "consentId": None,
                "budget": budget}}})
            assert reply["resolve"]["ok"], reply
            tasks.append(reply["resolve"]["data"]["taskId"])
        time.sleep(0.5)
        busy = [edit() for _ in range(EDITS)]
        states = sqlite3.connect(db_path)
        running = [t for t in tasks if states.execute("SELECT state FROM agent_tasks WHERE id=?", (t,)).fetchone()[0]
                   in ("queued", "planning", "running")]
        pauses = []
        for t in running:
            reply, ms = h.call("agent_request", {"request": {"requestId": f"pause-{t}", "projectId": states.execute(
                "SELECT project_id FROM agent_tasks WHERE id=?", (t,)).fetchone()[0],
                "command": {"type": "PauseTask", "taskId": t}}})
            assert reply["resolve"]["ok"], reply
            pauses.append(ms)
        still = sum(1 for t in tasks if states.execute("SELECT state FROM agent_tasks WHERE id=?", (t,)).fetchone()[0]
                    in ("queued", "planning", "running"))
        states.close()
        h.close()
        print(f"load {open('/proc/loadavg').read().split()[0]}; tasks running during the edits and pauses: "
              f"{len(running)} of {TASKS}; still running after the pauses: {still}")
        print(f"formal edit reply, no task running: median {statistics.median(quiet):.1f} ms, p99 {p99(quiet):.1f} ms")
        print(f"formal edit reply, ten tasks running: median {statistics.median(busy):.1f} ms, p99 {p99(busy):.1f} ms, "
              f"max {max(busy):.1f} ms")
        if pauses:
            print(f"PauseTask reply of {len(pauses)} running tasks: median {statistics.median(pauses):.1f} ms, "
                  f"max {max(pauses):.1f} ms")


if __name__ == "__main__":
    main()
