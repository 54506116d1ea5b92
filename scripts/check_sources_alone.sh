#!/usr/bin/env bash
# Compiles every source of a built tree on its own, syntax only: the build compiles them eight at a
# time as one unit, where a file that lacks an include, or needs a name another file of its unit
# brought in, still compiles. Each file of a unit after its first is compiled with the unit's
# command (its flags, its precompiled headers) in place of the unit; the first of each unit, and
# the files the build compiles alone, are compiled alone by the build itself. A file that passed
# is not compiled again while its command, its own bytes and those of every file its unit read
# (as Ninja recorded them) stay the same: the passes are kept beside the compiler cache.
# Prints the failures and fails when there is any.   usage: scripts/check_sources_alone.sh BUILD_DIR [JOBS]
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR [JOBS]}" && pwd)"
jobs="${2:-$(nproc)}"
passes="${XDG_CACHE_HOME:-$HOME/.cache}/halvesta/sources-alone"
mkdir -p "$passes"
ninja -C "$build" -t deps >"$passes/.deps.$$"
trap 'rm -f "$passes/.deps.$$"' EXIT
/usr/bin/python3 - "$build" "$jobs" "$passes" "$passes/.deps.$$" <<'PY'
import concurrent.futures, hashlib, json, os, re, shlex, subprocess, sys, time

build, jobs, passes, deps_file = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
# What each object was built from, as Ninja recorded it: "object: #deps N, ..." then one path a line.
deps, current = {}, None
for line in open(deps_file):
    if line.startswith("    "):
        if current is not None:
            deps[current].append(os.path.normpath(os.path.join(build, line.strip())))
    elif line.strip():
        current = line.split(":", 1)[0]
        deps[current] = [] if "(VALID)" in line else None
        if deps[current] is None:
            current = None
digests = {}
def digest(path):
    if path not in digests:
        try:
            digests[path] = hashlib.sha256(open(path, "rb").read()).hexdigest()
        except OSError:
            digests[path] = "missing"
    return digests[path]

included = re.compile(r'^#include "([^"]+)"$', re.M)
# The unit's output and its dependency file name the unit; without them nothing is written.
dropped_with_value, dropped = {"-o", "-MF", "-MT", "-MQ"}, {"-c", "-MD", "-MMD"}
runs = []
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    if "/Unity/unity_" not in entry["file"]:
        continue
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    flags, skip, output = [], False, None
    for i, a in enumerate(args[1:], 1):
        if skip:
            skip = False
        elif a in dropped_with_value:
            skip = True
            if a == "-o":
                output = args[i + 1]
        elif a not in dropped and a != entry["file"]:
            flags.append(a)
    read = deps.get(output)
    for source in included.findall(open(entry["file"]).read())[1:]:
        argv = [args[0], *flags, "-fsyntax-only", source]
        key = None
        if read:
            h = hashlib.sha256("\0".join(argv).encode())
            for path in sorted(set(read) | {source}):
                h.update(f"\0{path}\0{digest(path)}".encode())
            key = h.hexdigest()
        runs.append((source, entry["directory"], argv, key))

def compile_alone(run):
    source, directory, argv, key = run
    stamp = key and os.path.join(passes, key)
    if stamp and os.path.exists(stamp):
        os.utime(stamp)
        return source, 0, "", True
    done = subprocess.run(argv, cwd=directory, capture_output=True, text=True)
    if done.returncode == 0 and stamp:
        open(stamp, "w").close()
    return source, done.returncode, done.stderr, False

started = time.monotonic()
failed, kept = [], 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for source, code, errors, unchanged in pool.map(compile_alone, runs):
        kept += unchanged
        if code != 0:
            failed.append(source)
            print(f"{source}: does not compile on its own\n{errors}", flush=True)
# Passes not used for a fortnight go.
for name in os.listdir(passes):
    path = os.path.join(passes, name)
    if not name.startswith(".") and time.time() - os.path.getmtime(path) > 14 * 86400:
        os.remove(path)
print(f"{len(runs)} sources compiled on their own ({kept} unchanged since they passed), {len(failed)} failed, "
      f"in {time.monotonic() - started:.0f} s on {jobs} jobs")
sys.exit(1 if failed else 0)
PY
