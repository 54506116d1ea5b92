#!/usr/bin/env python3
"""Reading and applying the judgements of XMP sidecars beside a project's originals, through
halvesta-headless as the page calls them: "sidecar_proposals" and "backfill_sidecar_judgements", each
with its "onProgress" channel. A project of 3,000 tiny JPEG originals in one folder (by default),
60 of them with a sidecar beside: a third rated, a third picked, a third rejected (a rating of -1).

    bench/sidecars.py build/tools/headless/halvesta-headless [photos] [sidecars]

Prints, per run (two runs, each on a fresh store): the median of 5 readings, the one batch, and the
progress messages each heard; then the machine's load.
"""
import os
import statistics
import sys
import tempfile

from project_scale import Harness, create_project, import_folder, make_originals, tiny_jpeg

READS = 5


def sidecar(kind):
    attrs = {"rated": 'xmp:Rating="3"', "picked": 'crs:Pick="1"', "rejected": 'xmp:Rating="-1"'}[kind]
    return f'<x:xmpmeta><rdf:RDF><rdf:Description rdf:about="" {attrs}/></rdf:RDF></x:xmpmeta>'



def run(harness, base, photos, sidecars):
    with tempfile.TemporaryDirectory(prefix="halvesta-sidecars-") as home:
        h = Harness(harness, os.path.join(home, "data"))
        project = create_project(h)
        folder = os.path.join(home, "originals")
        make_originals(folder, base, 0, photos)
        kinds = ("rated", "picked", "rejected")
        for i in range(sidecars):
            with open(os.path.join(folder, f"IMG_{i * (photos // sidecars):06d}.xmp"), "w") as f:
                f.write(sidecar(kinds[i % 3]))
        import_folder(h, project, folder, photos)
        os.sync()
        channel = {"__halvestaChannel": 1}
        times = []
        for _ in range(READS):
            h.channel_lines = 0
            h.call("sidecar_proposals", {"projectId": project, "onProgress": channel})
            times.append(h.elapsed)
        read_heard = h.channel_lines
        revision = h.call("get_project", {"projectId": project, "compact": True})["revision"]
        h.channel_lines = 0
        h.call("backfill_sidecar_judgements", {"projectId": project, "expectedRevision": revision, "onProgress": channel})
        applied = h.elapsed
        apply_heard = h.channel_lines
        h.close()
    return statistics.median(times), read_heard, applied, apply_heard


def main():
    harness = sys.argv[1]
    photos = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    sidecars = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    with tempfile.TemporaryDirectory() as tmp:
        base = tiny_jpeg(tmp)
    for n in (1, 2):
        read, read_heard, applied, apply_heard = run(harness, base, photos, sidecars)
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print(f"run {n}: {sidecars} sidecars beside {photos} photos: reading {read:.1f} ms (median of {READS}, "
              f"{read_heard} progress messages), applying {applied:.1f} ms ({apply_heard} progress messages); "
              f"load {load}", flush=True)


if __name__ == "__main__":
    main()
