"""The harness started in its browser mode for the serve benchmarks: `halvesta-headless --serve 0`
on a fresh temporary data root, and where it serves."""
import json
import os
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Served:
    def __init__(self, prefix):
        headless = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/tools/headless/halvesta-headless")
        self.home = tempfile.mkdtemp(prefix=prefix)
        self.proc = subprocess.Popen([headless, "--serve", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=dict(os.environ, XDG_DATA_HOME=self.home))
        self.url = json.loads(self.proc.stdout.readline())["serving"]
        self.port = int(self.url.split(":")[2].split("/")[0])
        self.base = self.url[self.url.index("/", 8):]
        self.host = f"127.0.0.1:{self.port}"
