#!/usr/bin/env python3
"""What strangers' request heads and a large served file cost the harness's loopback server.

    python3 bench/serve_heads.py [HEADLESS] [SENDS]

HEADLESS defaults to build/tools/headless/halvesta-headless, SENDS (per connection and run) to 5000.
1. Heads: 64 connections without the token (every place of begun heads) each send SENDS single bytes,
   one packet each (TCP_NODELAY), round after round with a pause of 0.5 ms between rounds: once carriage returns, once ordinary bytes
   ("a"), the same count of packets, each kind twice, in turn, after one uncounted run. A connection the server closes (its head not whole 5 s after it
   connected) is opened again. Reported: the harness's CPU time (user + system, /proc) over each
   kind, their ratio, and the slowest of the "list_projects" requests with the token made meanwhile.
2. File: an allowed file of the cache folder grown in place (same inode, sparse) to 700 MB, asked for
   twice at the guarded file address and read to its end: the harness's resident memory before and
   at its highest.
The data root is a fresh temporary folder; loopback only; every loop is bounded."""
import os
import socket
import sys
import threading
import time
import urllib.request

from serve_harness import Served

sends = int(sys.argv[2]) if len(sys.argv) > 2 else 5000

served = Served("halvesta-serve-heads-")
proc, url, port, base, host, home = served.proc, served.url, served.port, served.base, served.host, served.home
ticks = os.sysconf("SC_CLK_TCK")


def cpu_seconds():
    with open(f"/proc/{proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def resident_mb():
    with open(f"/proc/{proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def request_ms():
    start = time.monotonic()
    request = urllib.request.Request(url + "invoke", data=b'{"cmd":"list_projects","args":{"reply":"summary"}}',
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        if answer.status != 200:
            raise SystemExit(f"unexpected answer: {answer.status}")
        answer.read()
    return (time.monotonic() - start) * 1000


def trickle(byte):
    conns = [connect() for _ in range(64)]
    reopened = 0
    timed = []
    done = threading.Event()

    def timer():
        while not done.is_set() and len(timed) < 200:
            timed.append(request_ms())
            done.wait(0.2)

    t = threading.Thread(target=timer)
    before = cpu_seconds()
    start = time.monotonic()
    t.start()
    for _ in range(sends):
        time.sleep(0.0005)  # each round's bytes arrive on their own, as a trickling peer's would
        for i, s in enumerate(conns):
            try:
                s.send(byte)
            except OSError:
                s.close()
                conns[i] = connect()
                reopened += 1
    # what was sent is taken in before the CPU time is read
    time.sleep(0.5)
    done.set()
    t.join()
    spent = cpu_seconds() - before
    elapsed = time.monotonic() - start
    for s in conns:
        s.close()
    return spent, elapsed, reopened, max(timed) if timed else 0.0, len(timed)


load = lambda: open("/proc/loadavg").read().split()[0]
print(f"load {load()}")
figures = {"carriage returns": 0.0, "ordinary bytes": 0.0}
trickle(b"a")  # a first run, not counted: the first packets of a fresh process cost more
for name, byte in (("carriage returns", b"\r"), ("ordinary bytes", b"a")) * 2:
    spent, elapsed, reopened, slowest, count = trickle(byte)
    figures[name] += spent
    print(f"{name}: {64 * sends} packets in {elapsed:.1f} s, harness CPU {spent:.2f} s, {reopened} reopened, "
          f"slowest of {count} token requests {slowest:.1f} ms; load {load()}")
print(f"ratio carriage returns / ordinary bytes: {figures['carriage returns'] / max(figures['ordinary bytes'], 0.01):.2f}")

cache = os.path.join(home, "app.corvalen.halvesta.studio", "Corvalen", "cache")
grown = os.path.join(cache, "grown.jpg")
with open(grown, "wb") as f:
    f.write(b"jpeg bytes")


def fetch_file():
    from urllib.parse import quote
    with connect() as s:
        s.settimeout(60)
        s.sendall(f"GET {base}file?path={quote(grown, safe='')} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        size = 0
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(65536)
        size = len(head.split(b"\r\n\r\n", 1)[1])
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            size += len(chunk)
    return head.split(b"\r\n", 1)[0].decode(), size


fetch_file()
before = resident_mb()
os.truncate(grown, 700 << 20)
peak = before
sampling = True


def sample():
    global peak
    while sampling:
        peak = max(peak, resident_mb())
        time.sleep(0.01)


sampler = threading.Thread(target=sample)
sampler.start()
for _ in range(2):
    status, size = fetch_file()
    print(f"file: {status}, {size / (1 << 20):.0f} MB read")
sampling = False
sampler.join()
print(f"file: resident {before:.0f} MB before, {peak:.0f} MB at most while served twice; load {load()}")
proc.stdin.close()
proc.wait(timeout=60)
