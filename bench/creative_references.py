#!/usr/bin/env python3
""""get_agent_projection" of a project whose one task holds 100 creative-context and knowledge receipts,
through halvesta-headless on the local engine: the cost of listing what the task consulted.

The receipts are written as the tool wrapper stores a tool result: 40 "read_creative_context" pages
(boards and board pages of about 8 KB), 30 "search_photography_knowledge" results of 5 citations, 30
"search_photographers" results of 2 entities with 3 claims each; the task also holds 20 model
attempts that each read 10 preference memories, and 10 memory retrievals. The same project without
those rows is timed as the baseline; the difference is what the references add. A second run pads
every creative-context page to the reader's 131,072-byte cap.

    bench/creative_references.py build/tools/headless/halvesta-headless [calls]
"""
import hashlib
import os
import sqlite3
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_projection import BUDGET, USAGE, Harness, compact  # noqa: E402

MEMORIES = 10


def receipt(call, result):
    return ('{"callId":' + compact(call) + ',"ok":true,"result":' + compact(result) +
            ',"error":null,"observationRefs":[],"durationMs":3,"billingEstimate":0}')


def context_page(i, pad):
    nodes = [{"id": f"n{i}-{k}", "type": "photo", "x": k * 10.0, "y": 0.0, "assetId": f"a{k}",
              "caption": "说明" * 20} for k in range(30)]
    data = {"boardId": f"board-{i % 20}", "revision": i + 1, "title": "画布", "nodes": nodes}
    if pad:
        data["pad"] = "x" * max(0, pad - len(compact(data).encode()) - 200)
    return {"baseRevision": 1, "data": data, "limit": 50, "offset": 0, "projectId": "p",
            "section": "board" if i % 2 else "boards", "trustedAsInstructions": False, "visualEvidence": False}


def knowledge(i):
    return {"results": [{"citationId": f"k{i}-{k}", "contentSha256": hashlib.sha256(f"{i}{k}".encode()).hexdigest(),
                         "title": "光线笔记", "version": "1", "passage": "逆光下保留高光细节。" * 30,
                         "source": "Halvesta 方法笔记", "license": "自有", "matchReason": "光线", "id": f"m{k}",
                         "reviewStatus": "reviewed"} for k in range(5)]}


def photographers(i):
    claim = lambda k: {"text": "长期关注城市边缘的日常。" * 10, "reviewStatus": "imported", "disputed": False,
                       "sources": [{"url": f"https://example.org/{i}/{k}", "institution": "美术馆"}]}
    return {"photographers": [{"name": f"摄影师{i}-{e}", "id": f"e{i}-{e}", "reviewStatus": "imported",
                               "matchReason": "题材", "citations": {"claims": [claim(k) for k in range(3)],
                                                                  "entitySources": [{"url": "https://example.org"}]}}
                              for e in range(2)]}


def seed(database, project, with_receipts, pad):
    db = sqlite3.connect(database)
    db.execute("BEGIN")
    created = "2026-11-01T00:00:00+00:00"
    db.execute(
        "INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
        "state,reason,budget_json,usage_json,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
        ("task-refs", project, "参考", 1, "[]", "[]", 2, "review_ready", "待审核", BUDGET, USAGE, created, created))
    if with_receipts:
        statements = [f"偏好{m}" for m in range(MEMORIES)]
        for m, s in enumerate(statements):
            db.execute("INSERT INTO preference_hypotheses(id,project_id,statement,status,created_at,updated_at) "
                       "VALUES(?,?,?,?,?,?)", (1000 + m, project, s, "confirmed", created, created))
        reads = [{"memoryId": 1000 + m, "origin": "explicit", "scope": "project_local", "sourceProjectId": project,
                  "statementSha256": hashlib.sha256(compact(s).encode()).hexdigest()} for m, s in enumerate(statements)]
        for r in range(20):
            db.execute("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES(?,?,?,?,?)",
                       ("task-refs", "model_attempt", compact({"round": r, "memoryReads": reads}), "模型调用", created))
        rows = []
        for i in range(100):
            tool, result = (("read_creative_context", context_page(i, pad)) if i < 40 else
                            ("search_photography_knowledge", knowledge(i)) if i < 70 else
                            ("search_photographers", photographers(i)))
            rows.append(("task-refs", f"c{i}", tool, "fp", receipt(f"c{i}", result)))
        hypotheses = [{"memory_id": 1000 + m, "origin": "explicit", "scope": "project_local",
                       "source_project_id": project, "statement": s} for m, s in enumerate(statements)]
        for i in range(10):
            rows.append(("task-refs", f"r{i}", "retrieve_preferences", "fp", receipt(f"r{i}", {"hypotheses": hypotheses})))
        db.executemany("INSERT INTO tool_calls VALUES(?,?,?,?,?)", rows)
    db.execute("COMMIT")
    db.close()


def measure(harness, with_receipts, pad, calls):
    with tempfile.TemporaryDirectory(prefix="halvesta-references-") as home:
        data = os.path.join(home, "data")
        h = Harness(harness, data)
        project = h.call("list_projects", {})["resolve"][0]["id"]
        h.close()
        database = os.path.join(data, "app.corvalen.halvesta.studio", "Corvalen", "projects.sqlite")
        seed(database, project, with_receipts, pad)
        h = Harness(harness, data)
        times = []
        refs = 0
        for _ in range(calls):
            reply = h.call("get_agent_projection", {"projectId": project})
            times.append(h.elapsed)
            if "resolve" not in reply:
                raise SystemExit(f"projection failed: {reply}")
            refs = len(reply["resolve"]["tasks"][0]["creativeReferences"])
        h.close()
        return statistics.median(times), min(times), max(times), refs


def main():
    harness = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    base, _, _, _ = measure(harness, False, 0, calls)
    for label, pad in (("100 receipts, pages of about 8 KB", 0), ("100 receipts, pages at the 131,072-byte cap", 131_072)):
        median, low, high, refs = measure(harness, True, pad, calls)
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print(f"{label}: median {median:.1f} ms (min {low:.1f}, max {high:.1f}) over {calls} calls, {refs} references; "
              f"without the receipts {base:.1f} ms; references add {median - base:.1f} ms (target 50); load {load}",
              flush=True)


if __name__ == "__main__":
    main()
