#!/usr/bin/env python3
""""挑出最好的10张" under the photographer's own key, with quality first on and off, through halvesta-headless, against a
loopback Responses service that bills like a real one: input tokens are the request's bytes / 4 and
output tokens the answer's bytes / 4.

The model pages through the photos with list_photos (100 a page), makes a selection draft of 10 and
finishes with it. For each project size the figures are the task's state, its rounds, the tokens
reported, the cost reserved across its rounds and the cost billed, and the limit in force.

    bench/own_key_budget.py build/tools/headless/halvesta-headless [sizes, default 100,500]

A task's scope is at most 500 photos; a larger project is handed over as a selection, so 500 stands
for the 1,000-photo shoot's first half.
"""
import http.server
import json
import os
import sys
import tempfile
import threading
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from project_scale import Harness, import_folder, make_originals, tiny_jpeg  # noqa: E402

MODEL = "gpt-own-bench"


class Model:
    """The scripted model's next move from what the conversation holds so far."""

    def __init__(self, project):
        self.project = project
        self.lock = threading.Lock()
        self.requests = []
        self.revision = 0
        self.task = None

    def answer(self, body):
        items = body.get("input", [])
        outputs = [i for i in items if i.get("type") == "function_call_output"]
        photos, draft, remaining, task = [], None, 0, None
        for o in outputs:
            try:
                result = json.loads(o.get("output", "null"))
            except ValueError:
                continue
            value = result.get("result", result) if isinstance(result, dict) else {}
            if isinstance(value, dict):
                photos += [p.get("id") or p.get("photo_id") for p in value.get("photos", []) if isinstance(p, dict)]
                if "photos" in value:
                    remaining = value.get("remaining", 0)
                draft = value.get("draft_id", draft)
        text = json.dumps(body, ensure_ascii=False)
        for marker in ('"task_id": "', '"taskId": "', '\\"task_id\\": \\"', '\\"taskId\\":\\"', '\\"task_id\\":\\"'):
            if marker in text and not task:
                task = text.split(marker, 1)[1].split('"', 1)[0].rstrip("\\")
        n = len(outputs)
        if draft:
            call = ("finish_task", {"project_id": self.project, "task_id": self.task or task or "", "draft_ids": [draft],
                                    "summary": "最好的10张"})
        elif n == 0 or remaining > 0:
            call = ("list_photos", {"project_id": self.project, "status": None, "limit": 100,
                                    "cursor": str(len(photos)) if n else None})
        else:
            chosen = [p for p in photos if p][:10]
            call = ("create_selection_draft", {"project_id": self.project, "title": "最好的10张", "base_project_revision": self.revision,
                                               "summary": "挑出的10张",
                                               "items": [{"photo_id": p, "proposed_action": "keep", "position": i,
                                                          "rationale": "构图清楚"} for i, p in enumerate(chosen)]})
        return [{"type": "function_call", "call_id": f"c{n}-{call[0]}", "name": call[0],
                 "arguments": json.dumps(call[1], ensure_ascii=False)}]


def serve(model):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            body = json.loads(raw)
            output = model.answer(body)
            answer_bytes = len(json.dumps(output).encode())
            with model.lock:
                model.requests.append(len(raw))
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


def run(harness, size, base, quality):
    with tempfile.TemporaryDirectory(prefix="halvesta-own-budget-") as home:
        data = os.path.join(home, "data")
        project = str(uuid.uuid4())
        model = Model(project)
        server = serve(model)
        root = f"http://127.0.0.1:{server.server_address[1]}/v1"
        profile = os.path.join(home, "profile.json")
        import hashlib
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
        import sqlite3
        db = sqlite3.connect(os.path.join(data, "app.corvalen.halvesta.studio", "Corvalen", "projects.sqlite"))
        model.revision = db.execute("SELECT revision FROM projects WHERE id=?", (project,)).fetchone()[0]
        db.close()
        budget = {"maxModelTurns": 16, "maxToolCalls": 40, "maxDurationSeconds": 480, "maxCloudImages": 0,
                  "maxCostMinorUsd": 100, "maxContextTokens": 48000, "maxTotalTokens": 500000, "maxOutputTokens": 8192}
        selected = []
        h.n += 1
        request_id = h.n
        h.send({"id": request_id, "cmd": "agent_request", "args": {"request": {"requestId": str(uuid.uuid4()), "projectId": project, "command": {
            "type": "StartTask", "goal": "挑出最好的10张", "selectedPhotoIds": selected, "targetCount": 10,
            "consentId": None, "budget": budget}}}})
        for line in h.proc.stdout:
            if line.startswith('{"id":%d,' % request_id):
                reply = json.loads(line)["resolve"]
                model.task = (reply.get("data") or {}).get("taskId")
                break
        h.close()
        h = Harness(harness, data)
        task = h.call("get_agent_projection", {"projectId": project})["tasks"][0]
        h.close()
        server.shutdown()
        import sqlite3
        db = sqlite3.connect(os.path.join(data, "app.corvalen.halvesta.studio", "Corvalen", "projects.sqlite"))
        reserved = db.execute("SELECT COALESCE(SUM(json_extract(body_json,'$.reservedCostMinorUsd')),0) FROM agent_steps "
                              "WHERE kind='model_attempt'").fetchone()[0]
        db.close()
        return {"photos": size, "quality_first": quality, "start": reply.get("ok"), "state": task["state"], "reason": task["reason"][:80],
                "rounds": task["usage"]["modelTurns"], "tokens": task["usage"]["inputEstimate"] + task["usage"]["outputEstimate"],
                "billed": task["cost"]["billedMinorUsd"], "reserved_total": reserved,
                "limit": task["cost"]["limitMinorUsd"], "drafts": len(task["finalDraftIds"]),
                "largest_request_bytes": max(model.requests, default=0)}


def main():
    harness = sys.argv[1]
    sizes = [int(s) for s in (sys.argv[2] if len(sys.argv) > 2 else "100,500").split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        base = tiny_jpeg(tmp)
    for size in sizes:
        for quality in (True, False):
            print(json.dumps(run(harness, size, base, quality), ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
