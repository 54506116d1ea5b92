#!/usr/bin/env python3
"""The first edit after a start, a day's edits and the harness's memory, at a project's size,
through halvesta-headless as the page calls it.

Each size's project is made once by imports of at most 10,000 tiny originals through
"choose_import" and "import_photos" (as bench/project_scale.py makes them) and kept under STORES
(/work/bench-data by default) as `imported-N`; a larger one starts from a copy of the next smaller.
Every trial runs on a fresh copy of that store (the originals stay where they are, the cached
pictures are linked), synced first.
The edit is a rating of one photo as the page sends it ("execute_gui_command" compact,
`"reply": "changes"`), each a change.

Per size: the damage check alone ("PRAGMA quick_check" of the copy on the sqlite3 module, timed);
the first edit sent the moment the harness runs (its round trip from the process's start, and
from the line sent); the first edit 10 s after a start; then on that harness 4,000 more edits
(EDITS=n): the slowest five with their places, the 99th percentile and the median; the
harness's peak resident memory (VmHWM). With MEMORY=1 at the largest size, on another copy: a
start and its first edit, "get_project" compact, "get_diagnostics", an import of 10,000 more,
1,000 photos kept and a publication of them laid out ("pub_create", "pub_generate" two a page,
"pub_layout"), a JSON export of the project ("export_project"), the peak after each step and the
resident memory after the export (MEMORY=all: that path alone, then a whole "get_project", `compact` false, and an
export of each other form, the peak after each and the resident memory at the end);
MEMORY=only runs that path alone (with GROWTH=1, beside the growth series). With GROWTH=1, at each
size on another copy: the store's growth (database and log after a checkpoint that empties the log)
per one-photo rating over GROWTH_EDITS=n (1,000) after a first one, then on a harness started
again the medians of 100 ratings and of 100 undo and redo of the last one.

    bench/first_edit.py HARNESS [SIZES] [--label NAME]

SIZES is a comma list (1000,10000,50000,100000 by default).
"""
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

from project_scale import create_project, import_folder, make_originals, tiny_jpeg

STORES = os.environ.get("STORES", "/work/bench-data")
EDITS = int(os.environ.get("EDITS", "4000"))
GROWTH_EDITS = int(os.environ.get("GROWTH_EDITS", "1000"))
APP = os.path.join("app.corvalen.halvesta.studio", "Corvalen")


class Harness:
    def __init__(self, harness, home):
        env = dict(os.environ, XDG_DATA_HOME=home, CORVALEN_AI_ENGINE="local")
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.n = 0

    def call(self, cmd, args):
        self.n += 1
        start = time.perf_counter()
        self.proc.stdin.write(json.dumps({"id": self.n, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        prefix = '{"id":%d,' % self.n
        for line in self.proc.stdout:
            if line.startswith(prefix):
                self.elapsed = (time.perf_counter() - start) * 1000
                reply = json.loads(line)
                if "resolve" not in reply:
                    raise SystemExit(f"{cmd} failed: {reply}")
                return reply["resolve"]
        raise SystemExit(f"{cmd}: the harness ended")

    def send(self, line):
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()

    def status_mib(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
        return 0

    def peak_mib(self):
        return self.status_mib("VmHWM")

    def rss_mib(self):
        return self.status_mib("VmRSS")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=600)


class Editor:
    """One-photo ratings of the project as the page sends them, each a change."""

    def __init__(self, harness, project, photos, revision):
        self.h, self.project, self.revision, self.k = harness, project, revision, 0
        self.ids = [p for p, _ in photos]
        self.ratings = dict(photos)

    def rate(self):
        self.k += 1
        photo = self.ids[(self.k * 7919) % len(self.ids)]
        self.ratings[photo] = self.ratings[photo] % 5 + 1
        return self.send({"type": "SetPhotoRating", "photoIds": [photo], "rating": self.ratings[photo]})

    def undo(self):
        return self.send({"type": "UndoCommandGroup", "transactionGroupId": self.history["undoGroupId"]})

    def redo(self):
        return self.send({"type": "RedoCommandGroup", "transactionGroupId": self.history["redoGroupId"]})

    def send(self, command):
        cid = str(uuid.uuid4())
        request = {"commandId": cid, "projectId": self.project, "expectedProjectRevision": self.revision,
                   "causationId": cid, "idempotencyKey": cid, "command": command}
        env = self.h.call("execute_gui_command", {"request": request, "compact": True, "reply": "changes"})
        if not env["ok"] or not env["data"]["changed"]:
            raise SystemExit(f"the edit failed: {env}")
        self.revision = env["revision"]
        self.history = env["data"]["changes"]["history"]
        return self.h.elapsed


def store_for(size):
    """The kept home of `size` photos, made when missing: (home, project id)."""
    home = os.path.join(STORES, f"imported-{size}")
    if not os.path.exists(os.path.join(home, "done")):
        smaller = sorted(int(d.split("-")[1]) for d in os.listdir(STORES)
                         if d.startswith("imported-") and os.path.exists(os.path.join(STORES, d, "done"))
                         and int(d.split("-")[1]) < size)
        shutil.rmtree(home, ignore_errors=True)
        if smaller:
            shutil.copytree(os.path.join(STORES, f"imported-{smaller[-1]}"), home, symlinks=True)
            os.remove(os.path.join(home, "done"))
        os.makedirs(home, exist_ok=True)
        h = Harness(HARNESS, os.path.join(home, "data"))
        project_file = os.path.join(home, "project")
        if not os.path.exists(project_file):
            with open(project_file, "w") as f:
                f.write(create_project(h))
        project = open(project_file).read().strip()
        done = smaller[-1] if smaller else 0
        with tempfile.TemporaryDirectory() as tmp:
            base = tiny_jpeg(tmp)
        while done < size:
            count = min(10_000, size - done)
            folder = os.path.join(STORES, "originals", f"from-{done}-{count}")
            if not os.path.exists(folder):
                make_originals(folder, base, done, count)
            import_folder(h, project, folder, count)
            done += count
        h.close()
        open(os.path.join(home, "done"), "w").close()
    return home, open(os.path.join(home, "project")).read().strip()


def fresh_copy(home, scratch):
    """The store copied, the cached pictures linked (the harness replaces a cached file, never
    writes into one)."""
    shutil.rmtree(scratch, ignore_errors=True)
    source = os.path.join(home, "data")

    def copy(src, dst):
        return os.link(src, dst) if os.sep + "cache" + os.sep in src else shutil.copy2(src, dst)

    shutil.copytree(source, scratch, symlinks=True, copy_function=copy)
    os.sync()
    return scratch


def facts(data, project):
    db = sqlite3.connect(f"file:{os.path.join(data, APP, 'projects.sqlite')}?mode=ro", uri=True)
    revision = db.execute("SELECT revision FROM projects WHERE id=?", (project,)).fetchone()[0]
    photos = db.execute("SELECT p.id,d.rating FROM photos p JOIN photo_decisions d ON d.photo_id=p.id AND "
                        "d.project_id=p.project_id WHERE p.project_id=? ORDER BY p.import_index", (project,)).fetchall()
    db.close()
    return revision, photos


def check_alone(data):
    db = sqlite3.connect(f"file:{os.path.join(data, APP, 'projects.sqlite')}?mode=ro", uri=True)
    start = time.perf_counter()
    db.execute("PRAGMA quick_check").fetchall()
    db.close()
    return (time.perf_counter() - start) * 1000


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def at_size(size, scratch):
    home, project = store_for(size)
    out = {"load": [load()]}
    data = fresh_copy(home, scratch)
    out["check"] = check_alone(data)
    data = fresh_copy(home, scratch)
    revision, photos = facts(data, project)
    h = Harness(HARNESS, data)
    editor = Editor(h, project, photos, revision)
    sent = editor.rate()
    out["at once"] = ((time.perf_counter() - h.started) * 1000, sent)
    h.close()
    data = fresh_copy(home, scratch)
    h = Harness(HARNESS, data)
    editor = Editor(h, project, photos, revision)
    time.sleep(10)
    out["after 10 s"] = editor.rate()
    day = [editor.rate() for _ in range(EDITS)]
    out["day"] = day
    out["peak"] = h.peak_mib()
    h.close()
    out["load"].append(load())
    return out


def stored_bytes(data):
    """The store's database and log after a checkpoint that empties the log (no harness running)."""
    database = os.path.join(data, APP, "projects.sqlite")
    db = sqlite3.connect(database)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
    db.close()
    return sum(os.path.getsize(database + end) for end in ("", "-wal") if os.path.exists(database + end))


def growth(size, scratch):
    """The store's growth per one-photo rating over GROWTH_EDITS (1,000) after a first one, each
    a change; then on a harness started again, 100 ratings and 100 undo and redo of the last one:
    medians."""
    home, project = store_for(size)
    data = fresh_copy(home, scratch)
    revision, photos = facts(data, project)
    h = Harness(HARNESS, data)
    Editor(h, project, photos, revision).rate()  # the project's first texts with its photos
    h.close()
    before = stored_bytes(data)
    revision, photos = facts(data, project)
    h = Harness(HARNESS, data)
    editor = Editor(h, project, photos, revision)
    for _ in range(GROWTH_EDITS):
        editor.rate()
    h.close()
    per_rating = (stored_bytes(data) - before) / GROWTH_EDITS
    revision, photos = facts(data, project)
    h = Harness(HARNESS, data)
    editor = Editor(h, project, photos, revision)
    editor.k = GROWTH_EDITS + 1
    ratings = [editor.rate() for _ in range(100)]
    undo, redo = [], []
    for _ in range(100):
        undo.append(editor.undo())
        redo.append(editor.redo())
    h.close()
    return per_rating, statistics.median(ratings), statistics.median(undo), statistics.median(redo)


def memory_path(size, scratch):
    """Start and first edit, "get_project" compact, "get_diagnostics", an import of 10,000, 1,000
    kept and their publication laid out, a JSON export of the project."""
    os.makedirs(scratch + "-exports", exist_ok=True)
    home, project = store_for(size)
    data = fresh_copy(home, scratch)
    revision, photos = facts(data, project)
    h = Harness(HARNESS, data)
    editor = Editor(h, project, photos, revision)
    editor.rate()
    steps = [("start and first edit", h.peak_mib())]
    # The page's next reads: the view compact (its photos and events, as the workspace opens it)
    # and the diagnostics (counts, the store's files and its kept texts checked).
    h.call("get_project", {"projectId": project, "compact": True})
    steps.append(("get_project compact", h.peak_mib()))
    h.call("get_diagnostics", {})
    steps.append(("get_diagnostics", h.peak_mib()))
    with tempfile.TemporaryDirectory() as tmp:
        base = tiny_jpeg(tmp)
    folder = os.path.join(STORES, "originals", f"extra-{size}")
    if not os.path.exists(folder):
        make_originals(folder, base, 10_000_000 + size, 10_000)
    h.send({"dialog": [folder]})
    token = h.call("choose_import", {"projectId": project, "folder": True})
    job = h.call("import_photos", {"projectId": project, "selectionToken": token})
    for _ in range(2400):
        if h.call("get_import_job", {"jobId": job})["status"] != "running":
            break
        time.sleep(0.25)
    steps.append(("import of 10,000", h.peak_mib()))
    cid = str(uuid.uuid4())
    env = h.call("execute_gui_command", {"request": {
        "commandId": cid, "projectId": project, "expectedProjectRevision": facts(data, project)[0],
        "causationId": cid, "idempotencyKey": cid,
        "command": {"type": "SetPhotoDecision", "photoIds": [p for p, _ in photos[:1000]], "status": "keep"}},
        "compact": True, "reply": "changes"})
    if not env["ok"]:
        raise SystemExit(f"keeping failed: {env}")
    publication = h.call("pub_create", {"projectId": project, "cmd": {"title": "bench"}})["id"]
    h.call("pub_generate", {"projectId": project, "cmd": {"publicationId": publication, "photosPerPage": 2}})
    h.call("pub_layout", {"projectId": project, "publicationId": publication})
    steps.append(("1,000 kept and their publication laid out", h.peak_mib()))
    with tempfile.TemporaryDirectory(dir=scratch + "-exports") as out:
        h.send({"dialog": [os.path.join(out, "project.json")]})
        receipt = h.call("export_project", {"projectId": project, "format": "json", "exportId": "bench-json"})
        if not receipt or not os.path.getsize(receipt["path"]):
            raise SystemExit(f"the JSON export wrote nothing: {receipt}")
    steps.append(("JSON export", h.peak_mib()))
    steps.append(("resident after it", h.rss_mib()))
    if os.environ.get("MEMORY") == "all":
        # The whole view as a caller without `compact` reads it, then every other export form.
        h.call("get_project", {"projectId": project, "compact": False})
        steps.append(("whole get_project", h.peak_mib()))
        for form, name in (("csv", "project.csv"), ("html", "sheet.html"), ("print", "print.html"),
                           ("sidecar", None), ("shared", None)):
            with tempfile.TemporaryDirectory(dir=scratch + "-exports") as out:
                h.send({"dialog": [os.path.join(out, name) if name else out]})
                try:
                    h.call("export_project", {"projectId": project, "format": form, "exportId": f"bench-{form}"})
                    steps.append((f"{form} export", h.peak_mib()))
                except SystemExit:
                    # The shared copy holds at most 10,000 photos: refused by its own rule.
                    steps.append((f"{form} export (refused)", h.peak_mib()))
        steps.append(("resident at the end", h.rss_mib()))
    h.close()
    return steps


def main():
    global HARNESS
    args = sys.argv[1:]
    label = "harness"
    if "--label" in args:
        at = args.index("--label")
        label = args[at + 1]
        del args[at:at + 2]
    HARNESS = os.path.abspath(args[0])
    sizes = [int(s) for s in (args[1] if len(args) > 1 else "1000,10000,50000,100000").split(",")]
    scratch = os.path.join(tempfile.gettempdir(), f"halvesta-first-edit-{os.getpid()}")
    try:
        for size in sizes if os.environ.get("MEMORY") not in ("only", "all") else []:
            r = at_size(size, scratch)
            day = r["day"]
            slowest = sorted(((t, i + 1) for i, t in enumerate(day)), reverse=True)[:5]
            print(f"{label} {size}: check alone {r['check']:.0f} ms; first edit at once {r['at once'][0]:.0f} ms "
                  f"from the start ({r['at once'][1]:.0f} ms from its line); after 10 s {r['after 10 s']:.1f} ms; "
                  f"{len(day)} edits: slowest " + ", ".join(f"#{i} {t:.1f}" for t, i in slowest) +
                  f" ms; p99 {sorted(day)[int(0.99 * len(day))]:.1f}, median {statistics.median(day):.1f} ms; "
                  f"peak {r['peak']:.0f} MiB; load {r['load'][0]} -> {r['load'][1]}", flush=True)
        if os.environ.get("GROWTH"):
            for size in sizes:
                per, rating, undo, redo = growth(size, scratch)
                print(f"{label} {size} growth: {per:.0f} B a rating over {GROWTH_EDITS}; rating {rating:.1f} ms, "
                      f"undo {undo:.1f} ms ({undo / rating:.2f}x), redo {redo:.1f} ms ({redo / rating:.2f}x); "
                      f"load {load()}", flush=True)
        if os.environ.get("MEMORY"):
            steps = memory_path(sizes[-1], scratch)
            print(f"{label} {sizes[-1]} memory: " + "; ".join(f"{name} {mib:.0f} MiB" for name, mib in steps) +
                  f"; load {load()}", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(scratch + "-exports", ignore_errors=True)


if __name__ == "__main__":
    main()
