#!/usr/bin/env python3
"""The paths whose cost should follow what they touch, in a project of 1,000 photos and in a large
one (50,000 by default), through halvesta-headless on the local engine.

Each project is filled by imports of at most 10,000 tiny JPEG originals (one 16 x 16 picture, each
copy with a comment segment of its own so that every file hashes apart) through "choose_import" and
"import_photos"; every import is timed. Then, in each project: a board of 300 photo nodes written
through "canvas_execute", opened with "canvas_snapshot", and one canvas command ("MoveNodes") with
the snapshot the board view reads after it; "get_agent_projection" with 50 listed tasks of a scope
of 20 photos each (their rows written as the request handler writes them); "list_editor_versions";
"pub_preflight" of a 20-page book; "relink_photo" to the same original and "list_projects" as the
page calls them (the relink's changes, the browser's summaries); one agent tool call ("list_photos")
of a task over a scope of 20 photos, as the scripted model's rounds see it, the task started once the
start-up's sweep of the image cache is past. Medians of 51 calls (of 5 rounds for the tool call):
at a few milliseconds a median of 5 follows the load and the first calls' warm-up.

    bench/project_scale.py build/tools/headless/halvesta-headless [large photos] [--only ROW,ROW...]

With --only, the projects are filled as always but only the named rows are measured (their names
as printed: "board open", "canvas command", "projection", "editor versions", "preflight",
"relink", "project list", "tool call").
"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from agent_projection import BUDGET, USAGE  # the task columns as the request handler writes them
from agent_rounds import watch_rounds

STEP = 10_000
RUNS = 5  # the tool call's rounds
CALLS = 51  # each row of a few milliseconds
SETTLE = 8  # seconds


class Harness:
    def __init__(self, harness, data):
        env = dict(os.environ, XDG_DATA_HOME=data, CORVALEN_AI_ENGINE="local")
        self.proc = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.n = 0
        self.channel_lines = 0  # the channel messages skipped while waiting for replies

    def send(self, line):
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()

    def call(self, cmd, args):
        """The reply; `elapsed` the milliseconds from the call's line to its reply line."""
        self.n += 1
        start = time.perf_counter()
        self.send({"id": self.n, "cmd": cmd, "args": args})
        prefix = '{"id":%d,' % self.n
        for line in self.proc.stdout:
            if line.startswith('{"channel"'):
                self.channel_lines += 1
            elif line.startswith(prefix):
                self.elapsed = (time.perf_counter() - start) * 1000
                reply = json.loads(line)
                if "resolve" not in reply:
                    raise SystemExit(f"{cmd} failed: {reply}")
                return reply["resolve"]

    def median(self, cmd, args, runs=CALLS):
        times = []
        for _ in range(runs):
            self.call(cmd, args)
            times.append(self.elapsed)
        return statistics.median(times)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=600)


def tiny_jpeg(folder):
    base = os.path.join(folder, ".base.jpg")
    subprocess.run(["/usr/bin/convert", "-size", "16x16", "gradient:#88a-#224", "-quality", "80", base], check=True)
    with open(base, "rb") as f:
        data = f.read()
    os.remove(base)
    return data


def make_originals(folder, base, first, count):
    os.makedirs(folder, exist_ok=True)
    for i in range(first, first + count):
        text = f"frame {i}".encode()
        segment = bytes([0xFF, 0xFE, 0, len(text) + 2]) + text
        with open(os.path.join(folder, f"IMG_{i:06d}.jpg"), "wb") as f:
            f.write(base[:2] + segment + base[2:])


def create_project(h):
    """A new empty project, made as the page makes one; its id."""
    project = str(uuid.uuid4())
    h.call("execute_gui_command", {"request": {"commandId": project, "projectId": project,
                                               "expectedProjectRevision": 0, "causationId": project,
                                               "idempotencyKey": project,
                                               "command": {"type": "CreateProject", "title": "bench", "brief": ""}},
                                   "compact": True})
    return project


def import_folder(h, project, folder, count):
    h.send({"dialog": [folder]})
    token = h.call("choose_import", {"projectId": project, "folder": True})
    start = time.perf_counter()
    job = h.call("import_photos", {"projectId": project, "selectionToken": token})
    while True:
        state = h.call("get_import_job", {"jobId": job})
        if state["status"] != "running":
            if state["imported"] != count:
                raise SystemExit(f"the import brought {state['imported']} of {count}")
            return time.perf_counter() - start
        time.sleep(0.25)


def canvas_send(h, project, board, revision, actions):
    """One canvas command of these actions on the board at that revision; the board's new revision."""
    cid = str(uuid.uuid4())
    request = {"schemaVersion": 3, "commandId": cid, "idempotencyKey": cid, "projectId": project, "boardId": board,
               "baseRevision": revision, "operations": [{"opId": str(uuid.uuid4()), "action": a} for a in actions]}
    return h.call("canvas_execute", {"request": request})["revision"]


def canvas(h, project, assets):
    board = str(uuid.uuid4())

    def send(revision, actions):
        return canvas_send(h, project, board, revision, actions)

    revision = send(0, [{"type": "CreateBoard", "data": {"title": "bench board"}}])
    places = [{"type": "PlacePhoto", "data": {"boardId": board, "assetId": assets[i * len(assets) // 300],
                                              "x": (i % 20) * 220, "y": (i // 20) * 180, "width": 200,
                                              "height": 150}} for i in range(300)]
    for i in range(0, 300, 100):
        revision = send(revision, places[i:i + 100])
    opened = h.median("canvas_snapshot", {"projectId": project, "boardId": board})
    nodes = h.call("canvas_snapshot", {"projectId": project, "boardId": board})["nodes"]
    times = []
    for _ in range(CALLS):
        start = time.perf_counter()
        revision = send(revision, [{"type": "MoveNodes", "data": {"boardId": board, "nodeIds": [nodes[0]["id"]],
                                                                   "dx": 5, "dy": 1}}])
        h.call("canvas_snapshot", {"projectId": project, "boardId": board})
        times.append((time.perf_counter() - start) * 1000)
    return opened, statistics.median(times)


def seed_rows(database, project):
    db = sqlite3.connect(database)
    photos = [r[0] for r in db.execute("SELECT id FROM photos WHERE project_id=? ORDER BY import_index", (project,))]
    assets = [r[0] for r in db.execute("SELECT id FROM source_assets WHERE project_id=? ORDER BY rowid", (project,))]
    db.execute("BEGIN")
    for t in range(50):
        scope = json.dumps([photos[(t * 997 + k * 31) % len(photos)] for k in range(20)])
        task = f"task-{t:03d}"
        created = f"2026-11-01T00:{t // 60:02d}:{t % 60:02d}+00:00"
        db.execute("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,"
                   "target_count,state,reason,budget_json,usage_json,created_at,updated_at) VALUES(?,?,'goal',1,?,"
                   "'[]',1,'completed','done',?,?,?,?)", (task, project, scope, BUDGET, USAGE, created, created))
        db.execute("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,'user_goal','goal',?)",
                   (task, created))
    pub = "pub-bench"
    db.execute("INSERT INTO publications(id,project_id,title,created_at,updated_at) VALUES(?,?,'书','t','t')",
               (pub, project))
    for p in range(1, 21):
        db.execute("INSERT INTO publication_pages(id,publication_id,page_number,created_at,updated_at) "
                   "VALUES(?,?,?,'t','t')", (f"{pub}-pg{p}", pub, p))
        db.execute("INSERT INTO publication_frames(id,page_id,asset_id,created_at,updated_at) VALUES(?,?,?,'t','t')",
                   (f"{pub}-f{p}", f"{pub}-pg{p}", assets[p * 37 % len(assets)]))
    db.commit()
    db.close()
    return assets, pub


def relink_and_list(h, project):
    """"relink_photo" and "list_projects" as the page calls them: the relink answered with its
    changes ("reply": "changes"), the project browser's list with its summaries ("reply": "summary")."""
    target = h.call("get_project", {"projectId": project, "compact": True})["photos"][7]
    times = []
    for _ in range(CALLS):
        listed = h.call("list_projects", {"reply": "summary"})
        revision = next(p for p in listed if p["id"] == project)["revision"]
        h.send({"dialog": [target["originalPath"]]})
        reply = h.call("relink_photo", {"projectId": project, "photoId": target["id"], "expectedRevision": revision,
                                        "reply": "changes"})
        times.append(h.elapsed)
        if reply["changes"] is None:
            raise SystemExit("the relink did not answer with its changes")
    return statistics.median(times), h.median("list_projects", {"reply": "summary"})


class ScriptedHarness(Harness):
    """The harness with a scripted model (CORVALEN_AI_SCRIPT), each of its rounds logged."""

    def __init__(self, harness, data, script, log):
        env = dict(os.environ, XDG_DATA_HOME=data, CORVALEN_AI_ENGINE="local", CORVALEN_AI_SCRIPT=script,
                   CORVALEN_AI_SCRIPT_LOG=log)
        self.proc = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.n = 0
        self.channel_lines = 0


def tool_call(harness, data, home, database, project):
    """An agent task over a scope of 20 photos whose scripted model calls "list_photos" once a
    round: the median time from one round's model call to the next, the engine's round with its one
    tool call (as in bench/agent_rounds.py)."""
    db = sqlite3.connect(database)
    photos = [r[0] for r in db.execute("SELECT id FROM photos WHERE project_id=? ORDER BY import_index", (project,))]
    db.close()
    scope = [photos[k * len(photos) // 20] for k in range(20)]
    script, log = os.path.join(home, "script.json"), os.path.join(home, "rounds.jsonl")
    usage = {"inputTokens": 1, "outputTokens": 1, "totalTokens": 2, "modelId": "bench"}
    call = {"name": "list_photos", "args": {"project_id": project, "limit": 20}}
    rounds = [{"outcome": {"kind": "tool_calls", "calls": [dict(call, callId=f"c{i}")]}, "usage": usage}
              for i in range(RUNS + 1)]
    rounds.append({"outcome": {"kind": "no_action", "reason": "done"}, "usage": usage})
    with open(script, "w") as f:
        json.dump({"*": rounds}, f)
    if os.path.exists(log):
        os.remove(log)
    budget = {"maxModelTurns": 20, "maxToolCalls": 100, "maxDurationSeconds": 600, "maxCloudImages": 0,
              "maxCostMinorUsd": 0, "maxContextTokens": 256000, "maxTotalTokens": 2000000, "maxOutputTokens": 4000}
    h = ScriptedHarness(harness, data, script, log)
    h.call("list_projects", {"reply": "summary"})
    time.sleep(SETTLE)  # past the start-up's sweep of the image cache, which runs beside the first calls
    reply = h.call("agent_request", {"request": {"requestId": "bench-tools", "projectId": project, "command": {
        "type": "StartTask", "goal": "bench", "selectedPhotoIds": scope, "targetCount": 1, "consentId": None,
        "budget": budget}}})
    if not reply["ok"]:
        raise SystemExit(f"the task did not start: {reply}")
    seen, done = [], threading.Event()
    watcher = threading.Thread(target=watch_rounds, args=(log, seen, done))
    watcher.start()
    deadline = time.monotonic() + 300
    while len(seen) < len(rounds) and time.monotonic() < deadline:
        time.sleep(0.01)
    done.set()
    watcher.join()
    h.close()
    if len(seen) < len(rounds):
        raise SystemExit(f"the scripted task ran {len(seen)} of {len(rounds)} rounds")
    return statistics.median(1000 * (b - a) for a, b in zip(seen, seen[1:]))


ROWS = ("board open", "canvas command", "projection", "editor versions", "preflight", "relink", "project list",
        "tool call")


def measure(harness, size, base, rows):
    out = {}
    with tempfile.TemporaryDirectory(prefix="halvesta-scale-") as home:
        data = os.path.join(home, "data")
        h = Harness(harness, data)
        project = create_project(h)
        imports = []
        done = 0
        while done < size:
            count = min(STEP, size - done)
            folder = os.path.join(home, f"import-{len(imports)}")
            make_originals(folder, base, done, count)
            imports.append(import_folder(h, project, folder, count))
            done += count
        out["imports"] = imports
        h.close()
        database = os.path.join(data, "app.corvalen.halvesta.studio", "Corvalen", "projects.sqlite")
        assets, pub = seed_rows(database, project)
        # The imports' files (the store and two cached pictures a photo) written out first, so that
        # the kernel's write-back of them does not fall into the measures below.
        os.sync()
        if set(rows) - {"tool call"}:
            h = Harness(harness, data)
            if {"board open", "canvas command"} & set(rows):
                out["board open"], out["canvas command"] = canvas(h, project, assets)
            if "projection" in rows:
                out["projection"] = h.median("get_agent_projection", {"projectId": project})
            if "editor versions" in rows:
                out["editor versions"] = h.median("list_editor_versions", {"projectId": project})
            if "preflight" in rows:
                out["preflight"] = h.median("pub_preflight", {"projectId": project, "publicationId": pub})
            if {"relink", "project list"} & set(rows):
                out["relink"], out["project list"] = relink_and_list(h, project)
            h.close()
        if "tool call" in rows:
            out["tool call"] = tool_call(harness, data, home, database, project)
        if os.environ.get("HALVESTA_BENCH_KEEP"):  # the store, for a look at its plans afterwards
            subprocess.run(["cp", database, f"{os.environ['HALVESTA_BENCH_KEEP']}-{size}.sqlite"], check=True)
    return out


def main():
    args = sys.argv[1:]
    rows = ROWS
    if "--only" in args:
        at = args.index("--only")
        rows = tuple(r.strip() for r in args[at + 1].split(","))
        del args[at:at + 2]
        if unknown := set(rows) - set(ROWS):
            raise SystemExit(f"no such rows: {', '.join(sorted(unknown))}")
    harness = args[0]
    large = int(args[1]) if len(args) > 1 else 50_000
    with tempfile.TemporaryDirectory() as tmp:
        base = tiny_jpeg(tmp)
    small = measure(harness, 1_000, base, rows)
    big = measure(harness, large, base, rows)
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    first, last = big["imports"][0], big["imports"][-1]
    print(f"imports of {large}: " + ", ".join(f"{s:.1f} s" for s in big["imports"]) +
          (f"; last/first {last / first:.2f}" if len(big["imports"]) > 1 else "") + f"; load {load}")
    print(f"import of 1000: {small['imports'][0]:.1f} s")
    for key in (r for r in ROWS if r in rows):
        print(f"{key}: {small[key]:.1f} ms at 1000, {big[key]:.1f} ms at {large} ({big[key] / small[key]:.2f}x)",
              flush=True)


if __name__ == "__main__":
    main()
