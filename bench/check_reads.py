#!/usr/bin/env python3
"""Reads beside an edit that waits for the start's damage check. The harness started on a cold copy
of a large sound store (the page cache of its file dropped with posix_fadvise), one rating sent as
the first line (its commit waits for the check, which reads the whole file), then reads behind it:
"get_project" (compact) of ten other projects, each sent once the one before was answered. Per
trial: how long each read took, and the rating (from when it was sent), with the machine's load;
then a control without the rating (the reads alone beside the check).

    bench/check_reads.py build/tools/headless/halvesta-headless [trials] [--fixture DIR] [--mb N]

The store is the one bench/damaged_store.py makes (about 650 MB, or N MB, kept under DIR,
build/bench-damaged-store by default, build/bench-damaged-store-N MB with --mb), undamaged.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import damaged_store
from damaged_store import STORE, make_fixture, options, rating

READS = 10  # projects read


def drop_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def trial(harness, fixture, meta, serial, edit=True):
    with tempfile.TemporaryDirectory(prefix="halvesta-check-reads-", dir=fixture) as home:
        data = os.path.join(home, "data")
        shutil.copytree(os.path.join(fixture, "data"), data)
        database = os.path.join(data, STORE)
        for name in os.listdir(os.path.dirname(database)):
            if name.startswith("projects.sqlite"):
                drop_cache(os.path.join(os.path.dirname(database), name))
        env = dict(os.environ, XDG_DATA_HOME=data, CORVALEN_AI_ENGINE="local")
        proc = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, text=True)
        project, revision, photo = meta["ratings"][0]

        def send(id_, cmd, args):
            proc.stdin.write(json.dumps({"id": id_, "cmd": cmd, "args": args}) + "\n")
            proc.stdin.flush()
            return time.perf_counter()

        def answer(id_):
            for line in proc.stdout:
                if line.startswith('{"id":'):
                    reply = json.loads(line)
                    return reply["id"], time.perf_counter(), "resolve" in reply
            raise RuntimeError("the harness ended")

        edit_ms, reads, ok = (None if edit else 0), [], True
        if edit:
            edit_sent = send(0, "execute_gui_command", rating(project, revision, photo, serial))
        for k in range(READS):
            id_ = 1 + k
            sent = send(id_, "get_project", {"projectId": meta["ratings"][1 + k][0], "compact": True})
            while True:
                got, at, resolved = answer(id_)
                if got == 0:
                    edit_ms = (at - edit_sent) * 1000
                    ok = ok and resolved
                    continue
                ok = ok and resolved
                reads.append((at - sent) * 1000)
                break
        before_edit = edit_ms is None
        while edit_ms is None:
            got, at, resolved = answer(0)
            if got == 0:
                edit_ms = (at - edit_sent) * 1000
                ok = ok and resolved
        proc.stdin.close()
        for _ in proc.stdout:
            pass
        status = proc.wait(timeout=600)
        out = {"reads": f"{min(reads):.0f}–{max(reads):.0f} ms each ({len(reads)})"}
        if edit:
            out.update({"all answered before the edit": before_edit, "edit": f"{edit_ms:.0f} ms"})
        out.update({"all ok": ok, "exit": status})
        return out


def main():
    args = sys.argv[1:]
    name = "bench-damaged-store"
    if "--mb" in args:
        at = args.index("--mb")
        damaged_store.TARGET = int(args[at + 1]) * 1000 * 1000
        name += f"-{args[at + 1]}MB"
        del args[at:at + 2]
    harness, fixture, trials = options(args, 3, name)
    meta = make_fixture(harness, fixture)
    print(f"store {meta['bytes'] / 1e6:.0f} MB, made in {meta['made_s']} s", flush=True)

    def load():
        with open("/proc/loadavg") as f:
            return f.read().split()[0]

    for t in range(trials + 1):
        edit = t < trials
        before = load()
        start = time.strftime("%H:%M:%S", time.gmtime())
        r = trial(harness, fixture, meta, 1000 + t, edit)
        print(f"{'trial ' + str(t + 1) if edit else 'control'} {start} UTC (load {before} → {load()}): "
              + ", ".join(f"{k} {v}" for k, v in r.items()), flush=True)


if __name__ == "__main__":
    main()
