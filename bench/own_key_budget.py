#!/usr/bin/env python3
"""Tasks under the photographer's own key at a shoot's size, with quality first on and off, through
halvesta-headless as the page sends them, against a loopback Responses service that bills like a
real one: input tokens are the request's bytes / 4 and output tokens the answer's bytes / 4.

Two tasks, each started the way the drawer starts it ("StartConversation", the drawer's default
budget, no photo selection, so the scope is the project's photos):
  best    "挑出最好的10张": the model pages through the photos with list_photos (100 a page), makes a
          selection draft of 10 and finishes with it;
  board   a board of N photos handed to Tamsel AI: the model creates the task's draft board (a copy
          of the source), reads it with get_board, adds an editorial note and finishes.

For each run: the drawer's estimate before the start ("estimate_agent_task": does the smallest road
fit by each round's own request, and with every round billed as estimated, else which limit stops it
and how many photos would fit; and how long the call took, as the drawer waits for it), then the task's state and reason, its rounds, the
tokens reported, the cost reserved across its rounds and the cost billed, the limit in force, and
the machine's load.

    bench/own_key_budget.py build/tools/headless/halvesta-headless [runs, default best:100,best:500,best:1000,board:30,board:100] [repeats, default 2]
"""
import hashlib
import http.server
import json
import os
import re
import sqlite3
import sys
import tempfile
import threading
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from project_scale import Harness, canvas_send, import_folder, make_originals, tiny_jpeg  # noqa: E402

MODEL = "gpt-own-bench"
BUDGET = {"maxModelTurns": 16, "maxToolCalls": 40, "maxDurationSeconds": 480, "maxCloudImages": 0,
          "maxCostMinorUsd": 100, "maxContextTokens": 48000, "maxTotalTokens": 500000, "maxOutputTokens": 8192}


def results(body):
    """The tool results the conversation holds so far, oldest first."""
    out = []
    for item in body.get("input", []):
        if item.get("type") != "function_call_output":
            continue
        try:
            value = json.loads(item.get("output", "null"))
        except ValueError:
            value = None
        value = value.get("result", value) if isinstance(value, dict) else {}
        out.append(value if isinstance(value, dict) else {})
    return out


def brief(body, label):
    text = ((body.get("input") or [{}])[0].get("content") or [{}])[0].get("text", "")
    m = re.search(label + r"：(.*)", text)
    return m.group(1).strip() if m else ""


class BestTen:
    """Pages through the photos, drafts the first ten, finishes."""

    def __init__(self, project, revision):
        self.project, self.revision = project, revision

    def answer(self, body):
        done = results(body)
        photos, draft, remaining = [], None, 0
        for r in done:
            if "photos" in r:
                photos += [p.get("photo_id") for p in r["photos"] if isinstance(p, dict)]
                remaining = r.get("remaining", 0)
            draft = r.get("draft_id", draft)
        n = len(done)
        if draft:
            return n, ("finish_task", {"project_id": self.project, "task_id": brief(body, "任务 ID"), "draft_ids": [draft],
                                       "summary": "最好的10张"})
        if n == 0 or remaining > 0:
            return n, ("list_photos", {"project_id": self.project, "status": None, "limit": 100,
                                       "cursor": str(len(photos)) if n else None})
        items = [{"photo_id": p, "proposed_action": "keep", "position": i, "rationale": "构图清楚"}
                 for i, p in enumerate([p for p in photos if p][:10])]
        return n, ("create_selection_draft", {"project_id": self.project, "title": "最好的10张", "summary": "挑出的10张",
                                              "base_project_revision": self.revision, "items": items})


class BoardHandOff:
    """Creates the draft board, reads it, adds a note, finishes."""

    def __init__(self, project, revision):
        self.project = project

    def answer(self, body):
        done = results(body)
        n = len(done)
        board = next((r.get("board_id") for r in done if r.get("board_id")), None)
        if n == 0:
            return n, ("create_board_draft", {"project_id": self.project, "title": "整理版"})
        if n == 1:
            return n, ("get_board", {"project_id": self.project, "board_id": board})
        if n == 2:
            return n, ("add_editorial_note", {"project_id": self.project, "board_id": board, "text": "开场放这里", "x": 40,
                                              "y": 40, "photo_ids": [], "rationale": "开场"})
        return n, ("finish_canvas_task", {"project_id": self.project, "task_id": brief(body, "任务 ID"), "board_ids": [board],
                                          "summary": "画布草案已准备好"})


def serve(script, sizes):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            n, (name, args) = script.answer(json.loads(raw))
            output = [{"type": "function_call", "call_id": f"c{n}-{name}", "name": name,
                       "arguments": json.dumps(args, ensure_ascii=False)}]
            answer_bytes = len(json.dumps(output).encode())
            sizes.append(len(raw))
            reply = {"status": "completed", "model": MODEL, "output": output,
                     "usage": {"input_tokens": len(raw) // 4, "output_tokens": answer_bytes // 4,
                               "total_tokens": len(raw) // 4 + answer_bytes // 4}}
            data = json.dumps(reply).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def board_of_all(h, project, database):
    """A board holding every photo of the project; its id and revision."""
    db = sqlite3.connect(database)
    assets = [r[0] for r in db.execute("SELECT id FROM source_assets WHERE project_id=? ORDER BY rowid", (project,))]
    db.close()
    board = str(uuid.uuid4())

    def send(revision, actions):
        return canvas_send(h, project, board, revision, actions)

    revision = send(0, [{"type": "CreateBoard", "data": {"title": "交给 Tamsel AI"}}])
    places = [{"type": "PlacePhoto", "data": {"boardId": board, "assetId": a, "x": (i % 10) * 220, "y": (i // 10) * 180,
                                              "width": 200, "height": 150}} for i, a in enumerate(assets)]
    for i in range(0, len(places), 100):
        revision = send(revision, places[i:i + 100])
    return board, revision


def run(harness, kind, size, base, quality):
    with tempfile.TemporaryDirectory(prefix="halvesta-own-budget-") as home:
        data = os.path.join(home, "data")
        database = os.path.join(data, "app.corvalen.halvesta.studio", "Corvalen", "projects.sqlite")
        project = str(uuid.uuid4())
        sizes = []
        holder = {}

        class Script:
            def answer(self, body):
                return holder["script"].answer(body)

        server = serve(Script(), sizes)
        root = f"http://127.0.0.1:{server.server_address[1]}/v1"
        profile = os.path.join(home, "profile.json")
        with open(profile, "w") as f:
            json.dump({"version": 1, "endpointSha256": hashlib.sha256(root.encode()).hexdigest(), "modelId": MODEL,
                       "capabilities": ["tool_calling", "instruction_following"]}, f)
        os.environ.update(CORVALEN_OPENAI_API_KEY="sk-bench", CORVALEN_AI_BASE_URL=root, CORVALEN_AI_MODEL=MODEL,
                          CORVALEN_AI_CAPABILITY_PROFILE=profile, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        h = Harness(harness, data)
        h.call("execute_gui_command", {"request": {"commandId": project, "projectId": project, "expectedProjectRevision": 0,
                                                   "causationId": project, "idempotencyKey": project,
                                                   "command": {"type": "CreateProject", "title": "bench", "brief": ""}},
                                       "compact": True})
        folder = os.path.join(home, "import")
        make_originals(folder, base, 0, size)
        import_folder(h, project, folder, size)
        h.call("set_ai_quality_first", {"enabled": quality})
        source = board_of_all(h, project, database) if kind == "board" else None
        db = sqlite3.connect(database)
        revision = db.execute("SELECT revision FROM projects WHERE id=?", (project,)).fetchone()[0]
        db.close()
        holder["script"] = (BoardHandOff if kind == "board" else BestTen)(project, revision)
        goal = "整理这块画布" if kind == "board" else "挑出最好的10张"
        command = {"type": "StartConversation", "expectedAccountId": None, "goal": goal, "targetCount": 10,
                   "selectedPhotoIds": [], "focusPhotoIds": [], "budget": BUDGET, "consentId": None,
                   "sourceBoard": {"boardId": source[0], "revision": source[1], "selectedNodeIds": []} if source else None,
                   "continuation": None}
        estimate = h.call("estimate_agent_task", {"request": {"requestId": str(uuid.uuid4()), "projectId": project,
                                                              "command": command}})
        estimate_ms = h.elapsed
        h.n += 1
        request_id = h.n
        h.send({"id": request_id, "cmd": "agent_request", "args": {"request": {"requestId": str(uuid.uuid4()),
                                                                              "projectId": project, "command": command}}})
        for line in h.proc.stdout:
            if line.startswith('{"id":%d,' % request_id):
                reply = json.loads(line)["resolve"]
                break
        h.close()
        h = Harness(harness, data)
        task = h.call("get_agent_projection", {"projectId": project})["tasks"][0]
        h.close()
        server.shutdown()
        db = sqlite3.connect(database)
        reserved = db.execute("SELECT COALESCE(SUM(json_extract(body_json,'$.reservedCostMinorUsd')),0) FROM agent_steps "
                              "WHERE kind='model_attempt'").fetchone()[0]
        db.close()
        issue = task.get("budgetIssue") or {}
        return {"task": kind, "photos": size, "quality_first": quality, "load": os.getloadavg()[0],
                "estimate": {"fits": estimate["fits"], "blockedBy": estimate["blockedBy"], "blockedRound": estimate["blockedRound"],
                             "fitsAsEstimated": estimate["fitsAsEstimated"], "stopsBy": estimate["stopsBy"],
                             "stopsRound": estimate["stopsRound"], "fitsWithQualityFirst": estimate["fitsWithQualityFirst"],
                             "scope": estimate["photos"], "fittingPhotos": estimate["fittingPhotos"],
                             "inputs": [r["inputTokens"] for r in estimate["rounds"]], "ms": round(estimate_ms, 1)},
                "start": reply.get("ok"), "state": task["state"], "reason": task["reason"][:60],
                "stop": {k: issue.get(k) for k in ("kind", "stage", "used", "requested", "limit")} if issue else None,
                "rounds": task["usage"]["modelTurns"], "tokens": task["usage"]["inputEstimate"] + task["usage"]["outputEstimate"],
                "billed": task["cost"]["billedMinorUsd"], "reserved_total": reserved, "limit": task["cost"]["limitMinorUsd"],
                "drafts": len(task["finalDraftIds"]) + len(task.get("boardDrafts") or []),
                "request_bytes": sizes}


def main():
    harness = sys.argv[1]
    plan = (sys.argv[2] if len(sys.argv) > 2 else "best:100,best:500,best:1000,board:30,board:100").split(",")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    with tempfile.TemporaryDirectory() as tmp:
        base = tiny_jpeg(tmp)
    for entry in plan:
        kind, size = entry.split(":")
        for quality in (True, False):
            for n in range(repeats):
                print(json.dumps({"repeat": n + 1, **run(harness, kind, int(size), base, quality)}, ensure_ascii=False),
                      flush=True)


if __name__ == "__main__":
    main()
