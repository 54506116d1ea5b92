#!/usr/bin/env python3
"""What an import leaves in the harness's memory once it has ended.

Makes COUNT originals (default 3,000) of WIDTH × HEIGHT (default 2400 × 1600, noise so that they
compress like photographs; one picture, each copy with a comment segment of its own so that each
hashes apart), starts `halvesta-headless` on a fresh data root, reads its resident memory (VmRSS and
the anonymous part, RssAnon, from /proc/PID/status), imports the folder through "choose_import" and
"import_photos" into a new project, polls "get_import_job" until the job ends, then reads the memory
again after one "get_project" compact (what the page asks next) and SETTLE seconds later. Last, it
starts the harness again on the same data root and reads the same after one "get_project".

    HARNESS=build/tools/headless/halvesta-headless python3 bench/import_memory.py
"""
import os
import subprocess
import sys
import tempfile
import time

from project_scale import Harness, create_project, import_folder

COUNT = int(os.environ.get("COUNT", "3000"))
WIDTH = int(os.environ.get("WIDTH", "2400"))
HEIGHT = int(os.environ.get("HEIGHT", "1600"))
SETTLE = float(os.environ.get("SETTLE", "3"))


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "VmHWM"):
                fields[name] = int(value.split()[0]) // 1024
    return fields


def originals(folder):
    base = os.path.join(folder, ".base.jpg")
    subprocess.run(["/usr/bin/convert", "-size", f"{WIDTH}x{HEIGHT}", "plasma:", "-attenuate", "0.3", "+noise",
                    "Gaussian", "-quality", "90", base], check=True)
    with open(base, "rb") as f:
        data = f.read()
    os.remove(base)
    for i in range(COUNT):
        text = f"frame {i}".encode()
        with open(os.path.join(folder, f"IMG_{i:06d}.jpg"), "wb") as f:
            f.write(data[:2] + bytes([0xFF, 0xFE, 0, len(text) + 2]) + text + data[2:])
    return len(data)


def main():
    harness = os.environ.get("HARNESS", "build/tools/headless/halvesta-headless")
    with tempfile.TemporaryDirectory(prefix="import-memory-") as tmp:
        folder = os.path.join(tmp, "originals")
        os.makedirs(folder)
        size = originals(folder)
        data = os.path.join(tmp, "data")
        h = Harness(harness, data)
        project = create_project(h)
        before = memory(h.proc.pid)
        seconds = import_folder(h, project, folder, COUNT)
        h.call("get_project", {"projectId": project, "compact": True})
        ended = memory(h.proc.pid)
        time.sleep(SETTLE)
        settled = memory(h.proc.pid)
        h.close()
        h = Harness(harness, data)
        h.call("get_project", {"projectId": project, "compact": True})
        restarted = memory(h.proc.pid)
        h.close()
    print(f"{COUNT} originals of {WIDTH}x{HEIGHT} ({size / 1e6:.2f} MB each), imported in {seconds:.1f} s; "
          f"load {os.getloadavg()[0]:.1f}")
    for name, m in (("before", before), ("ended", ended), (f"+{SETTLE:g} s", settled), ("restarted", restarted)):
        print(f"  {name:10} VmRSS {m['VmRSS']:5} MiB  RssAnon {m['RssAnon']:5} MiB  peak {m['VmHWM']:5} MiB")


if __name__ == "__main__":
    sys.exit(main())
