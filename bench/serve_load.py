#!/usr/bin/env python3
"""Load on the harness's loopback server: IDLE idle TCP connections and STREAMS open event
streams held while one command request ("list_projects") is timed every half second for SECONDS.

    python3 bench/serve_load.py [HEADLESS] [IDLE] [STREAMS] [SECONDS]

HEADLESS defaults to build/tools/headless/halvesta-headless; IDLE 500, STREAMS 50, SECONDS 60. The
data root is a fresh temporary folder. The idle connections that the server closes (after its idle
time-out, or to make room) are opened again at once. Prints the request times (median, 99th
percentile, slowest) and the load average. Loopback only; every loop is bounded."""
import socket
import sys
import time

from serve_harness import Served

idle_count = int(sys.argv[2]) if len(sys.argv) > 2 else 500
stream_count = int(sys.argv[3]) if len(sys.argv) > 3 else 50
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0

served = Served("halvesta-serve-load-")
proc, url, port, base, host, home = served.proc, served.url, served.port, served.base, served.host, served.home


def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    return s


def request_ms():
    body = b'{"cmd":"list_projects","args":{"reply":"summary"}}'
    start = time.monotonic()
    with connect() as s:
        s.sendall(f"POST {base}invoke HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    elapsed = (time.monotonic() - start) * 1000
    if not got.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"unexpected answer: {got[:80]!r}")
    return elapsed


def alive(s):
    s.setblocking(False)
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        s.setblocking(True)


streams = []
for _ in range(stream_count):
    s = connect()
    s.sendall(f"GET {base}events HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    got = b""
    while b": connected" not in got:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("an event stream did not open")
        got += chunk
    streams.append(s)
idle = [connect() for _ in range(idle_count)]

times = []
reopened = 0
until = time.monotonic() + seconds
while time.monotonic() < until and len(times) < 100000:
    times.append(request_ms())
    for i, s in enumerate(idle):
        if not alive(s):
            s.close()
            idle[i] = connect()
            reopened += 1
    time.sleep(0.5)

proc.stdin.close()
proc.wait(timeout=120)
times.sort()
print(f"{idle_count} idle connections ({reopened} reopened after the server closed them), "
      f"{stream_count} event streams, {len(times)} requests over {seconds:.0f} s: "
      f"median {times[len(times) // 2]:.1f} ms, p99 {times[int(len(times) * 0.99)]:.1f} ms, "
      f"slowest {times[-1]:.1f} ms; load {open('/proc/loadavg').read().split()[:3]}")
