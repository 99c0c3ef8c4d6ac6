#!/usr/bin/env python3
"""examples/demo/run.sh (what `make run` runs) when one of its processes ends: it says which one
and how, stops the other and fails.

It runs a copy of the script beside the demo engine, with a stub in routegate's place: the stub
listens on PORT and exits with the status a client sends it ("exit 3")."""

import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from demo_processes import DEMO_DIR, START_WAIT_S, can_connect, candidate_port

STUB = f"""#!{sys.executable}
import os, socket, sys
server = socket.create_server(("127.0.0.1", int(os.environ["PORT"])))
while True:
    client, _ = server.accept()
    words = client.recv(64).split()
    if len(words) == 2 and words[0] == b"exit":
        sys.exit(int(words[1]))
    client.close()
"""


class Demo:
    """run.sh started in a directory of its own, with the stub as its routegate."""

    def __init__(self, workdir):
        self.output = []
        for _ in range(3):  # a port picked as free can be taken before the demo binds it
            self.lines = queue.Queue()  # an attempt's own: the last one's ended with its end mark
            self.port = candidate_port()
            self.engine_port = candidate_port()
            while self.engine_port == self.port:  # each is free, but they must differ
                self.engine_port = candidate_port()
            env = dict(os.environ, PORT=str(self.port), ENGINE_PORT=str(self.engine_port))
            env.pop("VALHALLA_URL", None)
            self.process = subprocess.Popen(
                ["bash", str(workdir / "run.sh"), str(workdir / "stub")], env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True, start_new_session=True)
            threading.Thread(target=self._read, args=(self.process.stdout, self.lines),
                             daemon=True).start()
            if self.wait_for_line("Open http://localhost:"):
                return
            self.stop()
        raise RuntimeError("run.sh did not start the demo:\n" + "".join(self.output))

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.put(line)
        lines.put(None)

    def wait_for_line(self, text):
        """The first line from now on holding `text`, or None once the script's output ends."""
        deadline = time.monotonic() + START_WAIT_S
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                self.lines.put(None)
                return None
            self.output.append(line)
            if text in line:
                return line
        return None

    def children(self):
        """The script's children: {pid: command line}."""
        pid = self.process.pid
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids = [int(p) for p in f.read().split()]
        commands = {}
        for p in pids:
            try:
                commands[p] = Path(f"/proc/{p}/cmdline").read_bytes().replace(b"\0", b" ").decode()
            except FileNotFoundError:
                pass
        return commands

    def child(self, word):
        (pid,) = [p for p, command in self.children().items() if word in command]
        return pid

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
        self.process.wait(timeout=START_WAIT_S)
        self.process.stdout.close()


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="routegate-run-")
        self.addCleanup(tmp.cleanup)
        self.workdir = Path(tmp.name)
        shutil.copy(DEMO_DIR / "run.sh", self.workdir / "run.sh")
        (self.workdir / "engine").symlink_to(DEMO_DIR / "engine")
        (self.workdir / "static").mkdir()
        stub = self.workdir / "stub"
        stub.write_text(STUB)
        stub.chmod(0o755)

    def test_the_end_of_either_process_is_told_and_stops_the_demo(self):
        def kill_engine(demo, engine, stub):
            os.kill(engine, signal.SIGTERM)

        def routegate_exits(demo, engine, stub):
            with socket.create_connection(("127.0.0.1", demo.port)) as s:
                s.sendall(b"exit 3")

        def kill_routegate(demo, engine, stub):
            os.kill(stub, signal.SIGKILL)

        cases = [  # (what happens, which process ends, the script's words for it, the other)
            (kill_engine, "engine", "the demo engine ({pid}) ended, killed by signal TERM", "stub"),
            (routegate_exits, "stub", "routegate ({pid}) ended, exit status 3", "engine"),
            (kill_routegate, "stub", "routegate ({pid}) ended, killed by signal KILL", "engine"),
        ]
        for act, ended, words, other in cases:
            with self.subTest(act.__name__):
                demo = Demo(self.workdir)
                self.addCleanup(demo.stop)
                pids = {"engine": demo.child("engine/server.py"), "stub": demo.child("stub")}
                self.assertTrue(can_connect(demo.engine_port))
                act(demo, pids["engine"], pids["stub"])
                expected = f"run: {words.format(pid=pids[ended])}; stopping the demo"
                line = demo.wait_for_line("run: ")
                self.assertEqual(line and line.rstrip("\n"), expected, "".join(demo.output))
                self.assertEqual(demo.process.wait(timeout=START_WAIT_S), 1)
                self.assertTrue(gone(pids[other]), f"the {other} is still running")


if __name__ == "__main__":
    unittest.main(verbosity=2)
