#!/usr/bin/env python3
""""get_agent_projection" of a project with 50 tasks of 500 steps and 40 evaluation receipts each,
through halvesta-headless on the local engine.

The rows are written as their writers write them: each task with its step log, one pending draft
of 12 photos per receipt (every other one since revised, so its evidence is owed a re-check) and
one "evaluate_draft" receipt holding the tool result of a structured
local evaluation. A second database pads every receipt to 600 KB (a member nobody reads), so the
byte budgets of the draft evidence send every draft to the summary pass. On the first database
the time per re-checked draft is taken through "repair_all_broken_previews" once a thumbnail needs
repair (a budget of 200 re-checks; until the evaluation tool is wired into the dispatcher each one
fails there, so this is the owed-draft query plus one failed re-check transaction per draft).

    bench/agent_projection.py build/tools/headless/halvesta-headless [calls]
"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

TASKS = 50
STEPS = 500
RECEIPTS = 40
PHOTOS = 12
BUDGET = json.dumps({"maxModelTurns": 8, "maxToolCalls": 40, "maxDurationSeconds": 600, "maxCloudImages": 0,
                     "maxCostMinorUsd": 0, "maxContextTokens": 32000, "maxTotalTokens": 200000,
                     "maxOutputTokens": 4000}, separators=(",", ":"))
USAGE = json.dumps({"modelTurns": 0, "toolCalls": 0, "inputEstimate": 0, "outputEstimate": 0, "cloudImages": 0,
                    "costMinorUsd": 0}, separators=(",", ":"))


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def evaluation(draft, photos, pad):
    value = {
        "mode": "structured_local_evaluation", "draft_id": draft, "draft_revision": 1, "count": len(photos),
        "metrics": {"observed": len(photos), "unobserved": 0,
                    "evidence_contracts": {"current_page_tier": len(photos), "current_detail_tier": 0,
                                           "other_prompt_version": 0, "other_tool": 0},
                    "cross_contract_adjacent_pairs": 0},
        "item_facts": [{"photo_id": p, "evidence_contract": "current_page_tier"} for p in photos],
        "omitted_visual_evidence": [],
        "visual_evidence_policy": "x" * pad if pad else "current_pixels_only",
    }
    return value


def seed(database, project, photo_ids, receipt_bytes):
    db = sqlite3.connect(database)
    db.execute("BEGIN")
    for t in range(TASKS):
        task = f"task-{t:03d}"
        created = f"2026-11-01T00:{t // 60:02d}:{t % 60:02d}+00:00"
        db.execute(
            "INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
            "state,reason,budget_json,usage_json,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
            (task, project, "挑选", 1, json.dumps(photo_ids), "[]", 2, "review_ready", "待审核", BUDGET, USAGE,
             created, created))
        steps = [(task, "tool", compact({"name": "list_photos", "result": {"callId": f"s{i}", "ok": True}}),
                  "检索了授权照片的人工元数据", created) for i in range(STEPS)]
        db.executemany("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES(?,?,?,?,?)", steps)
        for r in range(RECEIPTS):
            draft = f"{task}-d{r:02d}"
            start = (r * PHOTOS) % len(photo_ids)
            photos = list(dict.fromkeys((photo_ids * 2)[start:start + PHOTOS]))
            db.execute("INSERT INTO drafts VALUES(?,?,?,?,?,?,?,?,?,?)",
                       (draft, project, task, "方案", 1, 1 + r % 2, "pending", "摘要", created, created))
            db.executemany("INSERT INTO draft_items VALUES(?,?,?,?,?)",
                           [(draft, p, "keep", i, "理由") for i, p in enumerate(photos)])
            value = evaluation(draft, photos, 0)
            if receipt_bytes:
                base = len(json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode())
                value = evaluation(draft, photos, receipt_bytes - base - 120)
            call = f"c{r}"
            result = ('{"callId":' + json.dumps(call) + ',"ok":true,"result":' + compact(value) +
                      ',"error":null,"observationRefs":[],"durationMs":3,"billingEstimate":0}')
            db.execute("INSERT INTO tool_calls VALUES(?,?,?,?,?)", (task, call, "evaluate_draft", "fp", result))
    db.execute("COMMIT")
    db.close()


class Harness:
    def __init__(self, harness, data):
        env = dict(os.environ, XDG_DATA_HOME=data, CORVALEN_AI_ENGINE="local")
        self.proc = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.n = 0

    def call(self, cmd, args):
        self.n += 1
        self.proc.stdin.write(json.dumps({"id": self.n, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            msg = json.loads(line)
            if msg.get("id") == self.n:
                return msg

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


def measure(harness, receipt_bytes, calls):
    with tempfile.TemporaryDirectory(prefix="halvesta-projection-") as home:
        data = os.path.join(home, "data")
        h = Harness(harness, data)
        project = h.call("list_projects", {})["resolve"][0]["id"]
        h.close()
        root = os.path.join(data, "app.corvalen.halvesta.studio", "Corvalen")
        database = os.path.join(root, "projects.sqlite")
        conn = sqlite3.connect(database)
        photo_ids = [r[0] for r in conn.execute("SELECT id FROM photos WHERE project_id=? ORDER BY import_index",
                                                (project,))]
        conn.close()
        seed(database, project, photo_ids, receipt_bytes)
        h = Harness(harness, data)
        times = []
        size = 0
        for _ in range(calls):
            start = time.perf_counter()
            reply = h.call("get_agent_projection", {"projectId": project})
            times.append((time.perf_counter() - start) * 1000)
            if "resolve" not in reply:
                raise SystemExit(f"projection failed: {reply}")
            size = len(reply["resolve"]["tasks"])
            evidence = sum(len(t["draftEvidence"]) for t in reply["resolve"]["tasks"])
        recheck = None
        if not receipt_bytes:
            conn = sqlite3.connect(database)
            thumb = conn.execute("SELECT thumbnail_path FROM photos WHERE project_id=? LIMIT 1", (project,)).fetchone()[0]
            conn.close()
            os.remove(thumb)
            start = time.perf_counter()
            reply = h.call("repair_all_broken_previews", {"projectId": project})
            elapsed = (time.perf_counter() - start) * 1000
            summary = reply["resolve"]["recheck"]
            done = summary["recheckedDrafts"] + summary["recheckFailed"]
            recheck = (elapsed, summary, elapsed / done if done else None)
        h.close()
        return statistics.median(times), min(times), max(times), size, evidence, recheck


def main():
    harness = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    for label, receipt_bytes, target in (("receipts as written", 0, 150), ("every receipt 600 KB", 600_000, 400)):
        median, low, high, tasks, evidence, recheck = measure(harness, receipt_bytes, calls)
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print(f"{label}: median {median:.1f} ms (min {low:.1f}, max {high:.1f}) over {calls} calls; "
              f"{tasks} tasks, {evidence} evidence summaries; target {target} ms; load {load}", flush=True)
        if recheck:
            elapsed, summary, per = recheck
            print(f"repair with re-check: {elapsed:.1f} ms, {json.dumps(summary, sort_keys=True)}, "
                  f"{per:.2f} ms per re-checked draft", flush=True)


if __name__ == "__main__":
    main()
