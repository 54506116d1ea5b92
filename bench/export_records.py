#!/usr/bin/env python3
"""Starts beside the records of exports whose folders are gone for good. A data root started once
(its store and demo project made), then N records in its `exports-in-flight/` as N killed exports
would leave them, each naming a hidden folder in a folder since removed from its disk; the harness
started on it twice, each time timed from its start to the reply of its first command
("list_projects", compact, as the page's first call), with the machine's load beside each start.

    bench/export_records.py HARNESS [N] [--format current|unmounted|path]

`--format unmounted` records each folder on another device than the one its path reaches now (a
drive not mounted): those records are kept, and read again at every start. `--format path` writes each record's line as the path alone (the form of earlier builds, whose
records carry no device and inode), for timing an earlier build on the same leftovers.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

IDENTIFIER = "app.corvalen.halvesta.studio"


def first_reply(harness, home):
    """Seconds from the harness's start to its first command's reply, and to its exit once its
    input ends right after that reply (its work beside the start done)."""
    env = dict(os.environ, XDG_DATA_HOME=home, CORVALEN_AI_ENGINE="local")
    started = time.monotonic()
    p = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=env, text=True)
    p.stdin.write(json.dumps({"id": 1, "cmd": "list_projects", "args": {"compact": True}}) + "\n")
    p.stdin.flush()
    took = None
    for line in p.stdout:
        reply = json.loads(line)
        if reply.get("id") == 1:
            took = time.monotonic() - started
            if "resolve" not in reply:
                sys.exit("the first command failed: " + line)
            break
    p.stdin.close()
    p.wait(timeout=600)
    return took, time.monotonic() - started


def write_records(data, count, form):
    records = os.path.join(data, "exports-in-flight")
    os.makedirs(records, exist_ok=True)
    gone = os.path.join(data, "..", "..", "gone")
    os.makedirs(gone, exist_ok=True)
    for i in range(count):
        folder = os.path.join(gone, str(i))
        os.mkdir(folder)
        st = os.stat(folder)
        hidden = os.path.join(os.path.realpath(folder), ".halvesta-%016x.partial" % i)
        # "unmounted": recorded on another device than the one its path now reaches (a drive not
        # mounted), so kept for a later start.
        dev = st.st_dev + 1 if form == "unmounted" else st.st_dev
        line = hidden if form == "path" else "%d %d %d %d %s" % (dev, st.st_ino, dev, st.st_ino + 1, hidden)
        with open(os.path.join(records, str(uuid.uuid4()) + ".record"), "w") as f:
            f.write(line + "\n")
    shutil.rmtree(gone)


def main():
    harness = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else 5000
    form = sys.argv[sys.argv.index("--format") + 1] if "--format" in sys.argv else "current"
    home = tempfile.mkdtemp(prefix="halvesta-bench-records-")
    try:
        data = os.path.join(home, IDENTIFIER, "Corvalen")
        base = first_reply(harness, home)
        print("first start of the data root: %.3f s to the first reply, %.3f s to its exit" % base)
        write_records(data, count, form)
        for start in (1, 2):
            load = os.getloadavg()[0]
            took, ended = first_reply(harness, home)
            left = len(os.listdir(os.path.join(data, "exports-in-flight")))
            print("start %d with %d records (%s): %.3f s to the first reply, %.3f s to its exit, load %.2f; "
                  "%d record files after" % (start, count, form, took, ended, load, left))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
