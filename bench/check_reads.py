#!/usr/bin/env python3
"""Reads beside edits that wait for the start's damage check. The harness started on a cold copy
of a large store (the page cache of its file dropped with posix_fadvise), E ratings of E projects
sent as the first lines (each waits for the check, which reads the whole file), then reads behind
them: "get_project" (compact) of ten other projects, each sent once the one before was answered.
Per trial: how long each read took, and the ratings (from when the first was sent), with the
machine's load; then a control without the ratings (the reads alone beside the check).

    bench/check_reads.py build/tools/headless/halvesta-headless [trials] [--fixture DIR] [--mb N]
                         [--edits E] [--damaged table|index] [--http CLIENTS]

The store is the one bench/damaged_store.py makes (about 650 MB, or N MB, kept under DIR,
build/bench-damaged-store by default, build/bench-damaged-store-N MB with --mb), undamaged, or with
--damaged one page of its old history overwritten as bench/damaged_store.py does (the reads are
then answered ok before the verdict and with the damage after it). E is 1 by default, at most 47.
With --http the harness serves (`--serve 0`): the ratings are sent at once, each on a connection of
its own, then CLIENTS clients send their reads side by side, ten each, each read once the client's
last was answered.
"""
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import damaged_store
from damaged_store import DAMAGE, STORE, copy_store, make_fixture, options, rating

READS = 10  # projects read
EDIT_IDS = 1000


def drop_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def cold_copy(fixture, meta, home, damaged):
    """The store copied into `home` (`copy_store`), its page cache dropped: the harness's environment."""
    data = copy_store(fixture, meta, home, damaged)
    database = os.path.join(data, STORE)
    for name in os.listdir(os.path.dirname(database)):
        if name.startswith("projects.sqlite"):
            drop_cache(os.path.join(os.path.dirname(database), name))
    return dict(os.environ, XDG_DATA_HOME=data, CORVALEN_AI_ENGINE="local")


def kind(reply):
    """"damage", "ok" (a rating's envelope ok too), or "other"."""
    if DAMAGE in json.dumps(reply, ensure_ascii=False):
        return "damage"
    resolved = reply.get("resolve")
    refused = "resolve" not in reply or (isinstance(resolved, dict) and resolved.get("ok") is False)
    return "other" if refused else "ok"


def trial(harness, fixture, meta, serial, edits=1, damaged=None):
    with tempfile.TemporaryDirectory(prefix="halvesta-check-reads-", dir=fixture) as home:
        env = cold_copy(fixture, meta, home, damaged)
        proc = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, text=True)

        def send(id_, cmd, args):
            proc.stdin.write(json.dumps({"id": id_, "cmd": cmd, "args": args}) + "\n")
            proc.stdin.flush()
            return time.perf_counter()

        def answer():
            for line in proc.stdout:
                if line.startswith('{"id":'):
                    reply = json.loads(line)
                    return reply["id"], time.perf_counter(), kind(reply)
            raise RuntimeError("the harness ended")

        # The reads are ids 1 … READS, the ratings EDIT_IDS on.
        edits_sent = None
        for k in range(edits):
            project, revision, photo = meta["ratings"][k]
            at = send(EDIT_IDS + k, "execute_gui_command", rating(project, revision, photo, serial))
            edits_sent = edits_sent or at
        edit_ms, edit_kinds, reads, read_kinds = [], {}, [], {}

        def took(got, at, what):
            if got >= EDIT_IDS:
                edit_ms.append((at - edits_sent) * 1000)
                edit_kinds[what] = edit_kinds.get(what, 0) + 1
                return False
            read_kinds[what] = read_kinds.get(what, 0) + 1
            return True

        ended = False  # the harness ended before every call was answered
        try:
            for k in range(READS):
                sent = send(1 + k, "get_project", {"projectId": meta["ratings"][edits + k][0], "compact": True})
                while True:
                    got, at, what = answer()
                    if took(got, at, what):
                        reads.append((at - sent) * 1000)
                        break
            before_edits = len(edit_ms) == 0
            while len(edit_ms) < edits:
                took(*answer())
        except (RuntimeError, BrokenPipeError):
            ended, before_edits = True, len(edit_ms) == 0
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        for _ in proc.stdout:
            pass
        status = proc.wait(timeout=600)
        out = {"reads": f"{min(reads, default=0):.0f}–{max(reads, default=0):.0f} ms each ({len(reads)} of {READS}: "
                        f"{read_kinds})"}
        if edits:
            out.update({"all answered before the ratings": before_edits,
                        "ratings": f"{min(edit_ms, default=0):.0f}–{max(edit_ms, default=0):.0f} ms "
                                   f"({len(edit_ms)} of {edits}: {edit_kinds})"})
        out.update({"ended before all were answered": ended, "exit": status})
        return out


def http_trial(harness, fixture, meta, serial, edits, damaged, clients):
    with tempfile.TemporaryDirectory(prefix="halvesta-check-reads-", dir=fixture) as home:
        env = cold_copy(fixture, meta, home, damaged)
        started = time.perf_counter()
        proc = subprocess.Popen([harness, "--serve", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env, text=True)
        address = None
        for line in proc.stdout:
            if line.startswith('{"serving"'):
                address = urllib.parse.urlsplit(json.loads(line)["serving"])
                break
        if address is None:
            raise RuntimeError("the harness did not serve")
        served_ms = (time.perf_counter() - started) * 1000

        def invoke(cmd, args):
            conn = http.client.HTTPConnection(address.hostname, address.port, timeout=600)
            sent = time.perf_counter()
            conn.request("POST", address.path + "invoke", json.dumps({"cmd": cmd, "args": args}),
                         {"Content-Type": "application/json"})
            reply = json.loads(conn.getresponse().read())
            conn.close()
            return (time.perf_counter() - sent) * 1000, kind(reply)

        lock = threading.Lock()
        edit_ms, edit_kinds, reads, read_kinds = [], {}, [], {}

        def edit(k):
            project, revision, photo = meta["ratings"][k]
            ms, what = invoke("execute_gui_command", rating(project, revision, photo, serial))
            with lock:
                edit_ms.append(ms)
                edit_kinds[what] = edit_kinds.get(what, 0) + 1

        def client(c):
            for k in range(READS):
                project = meta["ratings"][edits + (c + k) % (len(meta["ratings"]) - edits)][0]
                ms, what = invoke("get_project", {"projectId": project, "compact": True})
                with lock:
                    reads.append(ms)
                    read_kinds[what] = read_kinds.get(what, 0) + 1

        editors = [threading.Thread(target=edit, args=(k,)) for k in range(edits)]
        for t in editors:
            t.start()
        readers = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
        for t in readers:
            t.start()
        for t in readers:
            t.join()
        before_edits = len(edit_ms) == 0
        for t in editors:
            t.join()
        proc.stdin.close()
        for _ in proc.stdout:
            pass
        status = proc.wait(timeout=600)
        out = {"serving after": f"{served_ms:.0f} ms",
               "reads": f"{min(reads):.0f}–{max(reads):.0f} ms each ({len(reads)}: {read_kinds})"}
        if edits:
            out.update({"all answered before the ratings": before_edits,
                        "ratings": f"{min(edit_ms):.0f}–{max(edit_ms):.0f} ms ({edits}: {edit_kinds})"})
        out.update({"exit": status})
        return out


def main():
    args = sys.argv[1:]
    name = "bench-damaged-store"

    def take(flag, default=None):
        if flag not in args:
            return default
        at = args.index(flag)
        value = args[at + 1]
        del args[at:at + 2]
        return value

    mb = take("--mb")
    if mb:
        damaged_store.TARGET = int(mb) * 1000 * 1000
        name += f"-{mb}MB"
    edits = int(take("--edits", "1"))
    damaged = take("--damaged")
    clients = take("--http")
    harness, fixture, trials = options(args, 3, name)
    meta = make_fixture(harness, fixture)
    print(f"store {meta['bytes'] / 1e6:.0f} MB, made in {meta['made_s']} s; {edits} ratings, "
          f"{'damaged: ' + damaged if damaged else 'sound'}, {'HTTP, ' + clients + ' clients' if clients else 'JSON lines'}",
          flush=True)

    def load():
        with open("/proc/loadavg") as f:
            return f.read().split()[0]

    for t in range(trials + 1):
        n = edits if t < trials else 0
        before = load()
        start = time.strftime("%H:%M:%S", time.gmtime())
        if clients:
            r = http_trial(harness, fixture, meta, 1000 + t, n, damaged, int(clients))
        else:
            r = trial(harness, fixture, meta, 1000 + t, n, damaged)
        print(f"{'trial ' + str(t + 1) if n else 'control'} {start} UTC (load {before} → {load()}): "
              + ", ".join(f"{k} {v}" for k, v in r.items()), flush=True)


if __name__ == "__main__":
    main()
