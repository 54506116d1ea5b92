#!/usr/bin/env python3
"""A damaged store answers before it is refused? One page of old history damaged in a store of about
650 MB; the harness started on it and 57 one-photo ratings sent at once, before its damage check
beside the start has read the file. Per trial: the ratings answered ok, those answered with the
damage ("数据库文件已损坏，未打开"), anything else, those never answered, whether the process
stopped with the damage (exit status 1, the damage on standard error), and when the first and last
replies came (from the harness's start, which the lines wait for). Then a control on the same
store undamaged: every rating answered ok, the process ending 0 at the end of its input.

    bench/damaged_store.py build/tools/headless/halvesta-headless [trials] [--fixture DIR]

The store is made once and kept under DIR (build/bench-damaged-store by default): an old project of
10,000 photos imported through the harness, with a history of old ratings cloned from one rating the
harness made there (900,000 events), and 57 newer projects of one photo each, each rated once per
trial (57 projects: one rating each, so none waits on another's revision). Each trial runs on a
fresh copy, with one page damaged: the middle leaf of the events' table, or of the index of their
ids (of the old history's b-trees, the one whose damage the check found last when tried, some
0.6 s after the lines against 0.2 s for the table's). Both lie in the old project's rows: the start
reads only the newest project and the ratings only their own rows. 10 trials of each kind (or as
many as given), then the control.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

from project_scale import Harness, create_project, import_folder, make_originals, tiny_jpeg

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET = 650 * 1000 * 1000  # bytes of the store
OLD_PHOTOS = 10_000
RATINGS = 57
DAMAGE = "数据库文件已损坏，未打开"
STORE = os.path.join("app.corvalen.halvesta.studio", "Corvalen", "projects.sqlite")


def rating(project, revision, photo, serial):
    cid = f"damaged-{serial}-{project}"
    return {"request": {"commandId": cid, "projectId": project, "expectedProjectRevision": revision,
                        "causationId": cid, "idempotencyKey": cid,
                        "command": {"type": "SetPhotoRating", "photoIds": [photo], "rating": 1 + serial % 5}},
            "compact": True}


def first_photo(h, project):
    return h.call("get_project", {"projectId": project, "compact": True})["photos"][0]["id"]


def revision_of(h, project):
    return next(p for p in h.call("list_projects", {"reply": "summary"}) if p["id"] == project)["revision"]


def grow_history(database, old_project):
    """Old ratings of the old project cloned from its one real rating event, older than anything
    else, until the store is about TARGET bytes; how many."""
    db = sqlite3.connect(database, isolation_level=None)
    photos = [r[0] for r in db.execute("SELECT id FROM photos WHERE project_id=? ORDER BY import_index",
                                       (old_project,))]
    db.execute("CREATE TEMP TABLE old_photos(n INTEGER PRIMARY KEY, id TEXT)")
    db.executemany("INSERT INTO old_photos VALUES(?,?)", enumerate(photos))
    model = db.execute("SELECT rowid FROM decision_events WHERE project_id=? ORDER BY rowid DESC LIMIT 1",
                       (old_project,)).fetchone()[0]
    batch, made = 100_000, 0
    while True:
        db.execute("BEGIN")
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i+1 FROM n WHERE i < ?) "
            "INSERT INTO decision_events(id,project_id,photo_id,actor,event_type,previous_json,next_json,reason,"
            "context_json,created_at) SELECT printf('old-%09d-', i) || e.id, e.project_id, p.id, e.actor,"
            "e.event_type, e.previous_json, e.next_json, e.reason, e.context_json,"
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1600000000 + i, 'unixepoch') "
            "FROM n JOIN decision_events e ON e.rowid = ? JOIN old_photos p ON p.n = n.i % ?",
            (made, made + batch - 1, model, len(photos)))
        db.execute("COMMIT")
        made += batch
        size = db.execute("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size").fetchone()[0]
        if size >= TARGET:
            break
    db.execute("UPDATE projects SET updated_at='2020-09-13T12:26:40+00:00' WHERE id=?", (old_project,))
    db.close()
    return made


def pages_to_damage(database):
    """The middle leaf of the old history's table and of the index of its ids: both in the old
    project's rows (all but a few thousand of the events; their ids sort after the others), which
    neither the start nor the ratings read."""
    db = sqlite3.connect(database)
    pages = {}
    for kind, name in (("table", "decision_events"), ("index", "sqlite_autoindex_decision_events_1")):
        leaves = [r[0] for r in db.execute("SELECT pageno FROM dbstat WHERE name=? AND pagetype='leaf' ORDER BY pageno",
                                           (name,))]
        pages[kind] = leaves[len(leaves) // 2]
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    return pages, page_size


def make_fixture(harness, fixture):
    """The kept data home and what the trials send: [project, revision, photo] of each new project."""
    meta = os.path.join(fixture, "fixture.json")
    if os.path.exists(meta):
        with open(meta) as f:
            return json.load(f)
    shutil.rmtree(fixture, ignore_errors=True)
    data = os.path.join(fixture, "data")
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="halvesta-damaged-") as tmp:
        base = tiny_jpeg(tmp)
        h = Harness(harness, data)
        old = create_project(h)
        make_originals(os.path.join(tmp, "old"), base, 0, OLD_PHOTOS)
        import_folder(h, old, os.path.join(tmp, "old"), OLD_PHOTOS)
        h.call("execute_gui_command", rating(old, revision_of(h, old), first_photo(h, old), 0))
        h.close()
        events = grow_history(os.path.join(data, STORE), old)
        h = Harness(harness, data)
        new = []
        for k in range(RATINGS):
            project = create_project(h)
            folder = os.path.join(tmp, f"new-{k}")
            make_originals(folder, base, OLD_PHOTOS + k, 1)
            import_folder(h, project, folder, 1)
            new.append([project, revision_of(h, project), first_photo(h, project)])
        h.close()
    db = sqlite3.connect(os.path.join(data, STORE))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    pages, page_size = pages_to_damage(os.path.join(data, STORE))
    fixture_meta = {"ratings": new, "pages": pages, "page_size": page_size, "events": events,
                    "bytes": os.path.getsize(os.path.join(data, STORE)),
                    "made_s": round(time.perf_counter() - started, 1)}
    with open(meta, "w") as f:
        json.dump(fixture_meta, f)
    return fixture_meta


def copy_store(fixture, meta, home, damaged):
    """The kept store copied into `home` with the page of the kind `damaged` overwritten (none when
    None): the copy's data home."""
    data = os.path.join(home, "data")
    shutil.copytree(os.path.join(fixture, "data"), data)
    if damaged:
        with open(os.path.join(data, STORE), "r+b") as f:
            f.seek((meta["pages"][damaged] - 1) * meta["page_size"])
            f.write(b"\x5a" * meta["page_size"])
    return data


def trial(harness, fixture, meta, damaged, serial):
    """`damaged`: the kind of page damaged ("table" or "index"), or None."""
    with tempfile.TemporaryDirectory(prefix="halvesta-damaged-run-", dir=fixture) as home:
        data = copy_store(fixture, meta, home, damaged)
        env = dict(os.environ, XDG_DATA_HOME=data, CORVALEN_AI_ENGINE="local")
        proc = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, text=True)
        lines = "".join(json.dumps({"id": k, "cmd": "execute_gui_command",
                                    "args": rating(project, revision, photo, serial)}) + "\n"
                        for k, (project, revision, photo) in enumerate(meta["ratings"]))
        proc.stdin.write(lines)
        proc.stdin.flush()
        sent = time.perf_counter()
        times = []
        counts = {"ok": 0, "damage": 0, "other": 0}
        other = None
        answered = set()
        for line in proc.stdout:
            if not line.startswith('{"id":'):
                continue
            reply = json.loads(line)
            answered.add(reply["id"])
            times.append((time.perf_counter() - sent) * 1000)
            if reply.get("resolve", {}).get("ok") is True:
                counts["ok"] += 1
            elif DAMAGE in line:
                counts["damage"] += 1
            else:
                counts["other"] += 1
                other = other or line.strip()[:200]
            if len(answered) == RATINGS:
                break
        try:
            proc.stdin.close()  # the end of input ends a sound start
        except BrokenPipeError:
            pass
        for _ in proc.stdout:
            pass
        status = proc.wait(timeout=600)
        stderr = proc.stderr.read()
        counts["unanswered"] = RATINGS - len(answered)
        counts["stopped with the damage"] = status == 1 and DAMAGE in stderr
        counts["exit"] = status
        if times:
            counts["replies"] = f"{times[0]:.0f}–{times[-1]:.0f} ms after the lines"
        if other:
            counts["first other"] = other
        return counts


def options(args, trials, fixture_name="bench-damaged-store"):
    """The harness, the kept fixture's folder and the trials a command line names: `harness [trials]
    [--fixture DIR]`."""
    fixture = os.path.join(root, "build", fixture_name)
    if "--fixture" in args:
        at = args.index("--fixture")
        fixture = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    harness = args[0] if args else os.path.join(root, "build/tools/headless/halvesta-headless")
    trials = int(args[1]) if len(args) > 1 else trials
    os.makedirs(fixture, exist_ok=True)
    return harness, fixture, trials


def main():
    harness, fixture, trials = options(sys.argv[1:], 10)
    meta = make_fixture(harness, fixture)
    print(f"store {meta['bytes'] / 1e6:.0f} MB ({meta['events']} old events; made in {meta['made_s']} s), "
          f"{meta['bytes'] // meta['page_size']} pages; damaged: the table's leaf {meta['pages']['table']}, "
          f"the index's leaf {meta['pages']['index']}", flush=True)

    def load():
        with open("/proc/loadavg") as f:
            return f.read().split()[0]

    serial = 0
    for damaged, runs in (("table", trials), ("index", trials), (None, 1)):
        for t in range(runs):
            before = load()
            start = time.strftime("%H:%M:%S", time.gmtime())
            serial += 1
            r = trial(harness, fixture, meta, damaged, serial)
            print(f"{damaged or 'sound'} {t + 1} {start} UTC (load {before} → {load()}): "
                  + ", ".join(f"{k} {v}" for k, v in r.items()), flush=True)


if __name__ == "__main__":
    main()
