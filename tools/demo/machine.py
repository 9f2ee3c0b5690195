"""One Windows machine played on this Linux box: a temporary system root for the stand-in,
the programs of a Linux build run in it, the peers on loopback, and the logon screen.

The demo plays its steps on one machine; each end-to-end scenario has a machine of its own,
so scenarios that share nothing run in parallel. close() stops the service through the
stand-in's service manager, waits until its processes have ended, closes the peers and
removes the system root, so that nothing is left running or behind.

    with Machine(bin_dir) as m:
        relay = m.relay()
        m.quilo("init", "-relay", relay.url)
        m.quilo("service", "install")
        logon = m.logon(["--user", "alice", "--password", "pw"], answer=lambda q, shown: "42")
"""

import codecs
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools", "peers"))

from quilo_peers.server import PeerServer  # noqa: E402

SERVICE = "QuiloID"
PIPE = "QuiloID-logon"
STOPPED, RUNNING = 1, 4  # service states as the service control manager numbers them


class Failed(Exception):
    """A step did not go as it should; the text says what was seen."""


class Ran:
    def __init__(self, argv, code, out, err=""):
        self.argv, self.code, self.out, self.err = argv, code, out, err

    def __repr__(self):
        return "%s -> %d\n%s%s" % (" ".join(self.argv), self.code, self.out, self.err)


def wait_pids(pids, timeout):
    """Waits for processes to end (pidfd: woken by the exit itself); True when all ended."""
    deadline = time.monotonic() + timeout
    for pid in pids:
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            left = max(0, deadline - time.monotonic())
            if not select.select([fd], [], [], left)[0]:
                return False
        finally:
            os.close(fd)
    return True


def poll(pred, timeout, step=0.02):
    """For states that no event announces (a file the stand-in rewrites): asks pred() until
    it answers something true or the timeout passes."""
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got or time.monotonic() >= deadline:
            return got
        time.sleep(step)


def processes_with(root):
    """The processes (other than this one) whose environment names root as the system root:
    everything a machine started, directly or through its service manager."""
    mark = ("QUILO_SYSROOT=" + root).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


class Talk:
    """A conversation with a running program: its output (standard error joined) read as it
    comes, shown to show(text), kept in text; lines typed into its standard input."""

    def __init__(self, popen, show=None):
        self.p = popen
        self.show = show
        self.text = ""
        self.ended = False
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")

    def _put(self, text):
        self.text += text
        if self.show and text:
            self.show(text)

    def read(self, timeout):
        """Takes what the program wrote, waiting up to timeout for something; False when
        nothing came in time."""
        fd = self.p.stdout.fileno()
        if self.ended or not select.select([fd], [], [], max(0, timeout))[0]:
            return False
        chunk = os.read(fd, 65536)
        self.ended = not chunk
        self._put(self._decoder.decode(chunk, final=self.ended))
        return True

    def until(self, marker, timeout=30):
        """Reads until the output holds marker (after what was read before); returns the
        output from the start up to and including it."""
        start = len(self.text)
        deadline = time.monotonic() + timeout
        while marker not in self.text[start:]:
            if self.ended or not self.read(deadline - time.monotonic()):
                raise Failed("%s: no %r within %d s; it printed:\n%s" % (
                    os.path.basename(self.p.args[0]), marker, timeout, self.text))
        return self.text[:self.text.index(marker, start) + len(marker)]

    def send(self, line, secret=False, shown=False):
        """Types a line, shown as typed (a secret as dots) with its line feed, unless it was
        shown already (a person typed it at a terminal). None closes the input."""
        typed = "" if line is None else ("•" * len(line) if secret else line) + "\n"
        if shown:
            self.text += typed
        else:
            self._put(typed)
        if line is None:
            self.p.stdin.close()
            return
        try:
            self.p.stdin.write((line + "\n").encode())
            self.p.stdin.flush()
        except BrokenPipeError:
            pass

    def wait(self, timeout=30):
        """Reads the rest and waits for the exit; returns the exit code."""
        deadline = time.monotonic() + timeout
        while not self.ended:
            if not self.read(deadline - time.monotonic()):
                self.kill()
                raise Failed("%s did not end; it printed:\n%s" % (
                    os.path.basename(self.p.args[0]), self.text))
        for f in (self.p.stdin, self.p.stdout):
            try:
                f.close()
            except BrokenPipeError:
                pass
        return self.p.wait()

    def kill(self):
        self.p.kill()
        self.p.wait()


class Machine:
    def __init__(self, bin_dir, root=None, name="quilo-machine"):
        self.bin = os.path.abspath(bin_dir)
        self.root = root or tempfile.mkdtemp(prefix=name + ".")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("QUILO_") and not k.startswith("BELVORIN_")}
        self.env.update({"QUILO_SYSROOT": self.root, "LANG": "C.UTF-8"})
        self.data_dir = os.path.join(self.root, "ProgramData", "Quilo ID")
        self.config_path = os.path.join(self.data_dir, "config.json")
        self._peers = []
        self._children = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    # --- programs ------------------------------------------------------

    def run(self, program, args, input=None, timeout=60, check=False):
        argv = [os.path.join(self.bin, program)] + list(args)
        p = subprocess.run(argv, input=input, capture_output=True, text=True, env=self.env,
                           timeout=timeout)
        ran = Ran([program] + list(args), p.returncode, p.stdout, p.stderr)
        if check and p.returncode != 0:
            raise Failed("%s ended with %d:\n%s%s" % (" ".join(ran.argv), p.returncode,
                                                       p.stdout, p.stderr))
        return ran

    def quilo(self, *args, **kw):
        return self.run("quilo", args, **kw)

    def winsim(self, *args, **kw):
        return self.run("winsim", args, **kw)

    def spawn(self, program, args, **kw):
        """A program that the caller talks to: stdin and stdout are pipes, stderr joins stdout."""
        p = subprocess.Popen([os.path.join(self.bin, program)] + list(args), env=self.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, **kw)
        self._children.append(p)
        return p

    # --- peers ---------------------------------------------------------

    def relay(self, roles=("relay",), **kw):
        """A relay (with "portal": a portal with its relay) on a free loopback port."""
        peer = PeerServer(roles, **kw).start()
        self._peers.append(peer)
        return peer

    # --- what the machine records ---------------------------------------

    def events(self, source="QuiloID"):
        """The Application event log's entries of a source, oldest first."""
        try:
            with open(self.path("eventlog", "Application.jsonl"), encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in entries if source in (None, e.get("source"))]

    def event_texts(self, source="QuiloID"):
        return [e["text"] for e in self.events(source)]

    def service_log(self):
        try:
            with open(self.path("services", SERVICE + ".log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def service_state(self):
        """The service's run state ({"state", "pid", "supervisor", ...}), None before any."""
        try:
            with open(self.path("services", SERVICE + ".json"), encoding="utf-8") as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return None

    def service_pids(self):
        """The live processes of the service and its supervisor."""
        st = self.service_state() or {}
        return [p for p in (st.get("pid", 0), st.get("supervisor", 0)) if p and self._ours(p)]

    def wait_running(self, other_than=0, timeout=60):
        """Waits until the service runs (in another process than other_than) and answers on
        its pipe; returns its process ID."""
        def running():
            st = self.service_state() or {}
            pid = st.get("pid", 0)
            if st.get("state") != RUNNING or pid in (0, other_than):
                return 0
            return pid if os.path.exists(self.path("pipe", PIPE)) else 0
        pid = poll(running, timeout)
        if not pid:
            raise Failed("the service did not come back: %s" % self.service_state())
        return pid

    def _ours(self, pid):
        return pid in processes_with(self.root)

    def processes(self):
        """The processes of this machine that still run."""
        return processes_with(self.root)

    def kill_service(self):
        """Ends the service process as a crash would (the supervisor stays); returns its pid."""
        pid = (self.service_state() or {}).get("pid", 0)
        if not pid or not self._ours(pid):
            raise Failed("no service process to end: %s" % self.service_state())
        os.kill(pid, signal.SIGKILL)
        wait_pids([pid], 10)
        return pid

    def stop_service(self, timeout=15):
        """Stops the service through the service manager and waits until it has ended."""
        pids = self.service_pids()
        if not pids:
            return True
        self.winsim("sc", "stop", SERVICE)
        return wait_pids(pids, timeout)

    # --- the logon screen ----------------------------------------------

    def talk(self, program, args, show=None):
        """A program the caller converses with (see Talk)."""
        return Talk(self.spawn(program, args), show)

    def logon(self, args, answer=None, show=None, timeout=150):
        """Plays the logon screen (logonui with the registered module). answer(shown,
        question) gives what the user types for a question the options leave open (None: the
        user leaves); show(text) sees the screen as it is printed. Returns a Ran whose out
        is the whole screen, typed answers included (the password as dots)."""
        t = self.talk("logonui", args, show)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if not t.read(left) and not t.ended:
                t.kill()
                raise Failed("the logon screen did not end within %d s:\n%s" % (timeout, t.text))
            if t.ended:
                break
            # A question: the driver prints "Label: " and waits for a line.
            if t.text.endswith(": "):
                question = t.text[t.text.rfind("\n") + 1:-2].strip()
                reply = answer(t.text, question) if answer else None
                t.send(reply, secret=question == "Пароль",
                       shown=getattr(answer, "shows_typing", False))
        return Ran(["logonui"] + list(args), t.wait(10), t.text)

    # --- the end -------------------------------------------------------

    def close(self):
        """Stops the service, ends every process and peer of this machine, removes the root."""
        try:
            self.stop_service()
        finally:
            for p in self._children:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            left = self.processes()
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            wait_pids(left, 5)
            for peer in self._peers:
                peer.close()
            shutil.rmtree(self.root, ignore_errors=True)
