"""Starting the demo's two processes for the tests: the demo engine and routegate, each on a free
loopback port, with a working directory whose static/ is the demo's front-end."""

import os
import random
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DEMO_DIR = Path(__file__).resolve().parents[2] / "examples" / "demo"
LEAFLET_DIR = Path("/usr/share/javascript/leaflet")
START_WAIT_S = 15  # generous: an ASan build on a loaded 2-core machine


def can_connect(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def candidate_port():
    """A port below the usual ephemeral range (outgoing connections take those), free now."""
    for _ in range(64):
        port = random.randint(20000, 32000)
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind(("::", port))
            except OSError:
                continue
        if not can_connect(port):
            return port
    raise RuntimeError("no free port found")


class Engine:
    """The demo engine on a port of its own choosing (it prints the port once it listens)."""

    def __init__(self):
        self.process = subprocess.Popen(
            [sys.executable, str(DEMO_DIR / "engine" / "server.py"), "--port", "0", "--quiet"],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()  # ends when it listens, or when it dies
        if not line.startswith("demo engine listening on "):
            self.stop()
            raise RuntimeError(f"the demo engine did not start: {line!r}")
        self.url = line.split()[-1]
        self.port = int(self.url.rsplit(":", 1)[1].split("/")[0])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=START_WAIT_S)
        self.process.stdout.close()


class Routegate:
    """The routegate binary in a fresh working directory whose static/ holds links to the demo
    page's files and to Leaflet, relaying to `engine_url`."""

    def __init__(self, binary, engine_url):
        self.dir = tempfile.TemporaryDirectory(prefix="routegate-demo-")
        static = Path(self.dir.name) / "static"
        static.mkdir()
        for entry in sorted((DEMO_DIR / "static").iterdir()):
            if entry.name != "leaflet":  # make run's own link, when there is one
                (static / entry.name).symlink_to(entry)
        (static / "leaflet").symlink_to(LEAFLET_DIR)
        self.stderr = tempfile.TemporaryFile()
        for _ in range(5):  # a port we picked can be taken before routegate binds it
            self.port = candidate_port()
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": str(self.port),
                   "VALHALLA_URL": engine_url}
            self.process = subprocess.Popen([binary], cwd=self.dir.name, env=env,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=self.stderr)
            if self._wait_listening():
                self.url = f"http://127.0.0.1:{self.port}"
                return
            self.process.kill()
            self.process.wait()
        self.stop()
        raise RuntimeError("routegate did not start listening")

    def _wait_listening(self):
        deadline = time.monotonic() + START_WAIT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if can_connect(self.port):
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=START_WAIT_S)
        self.stderr.close()
        self.dir.cleanup()
