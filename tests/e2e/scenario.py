"""The base of the end-to-end scenarios: each test has a machine of its own (a temporary
system root, its relay, the user's phone app, the real quilo service under the stand-in's
service manager, and the logon screen with the module), and what its console showed, with the
service's log and the event log, is printed when the test fails.
"""

import io
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools", "demo"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "peers"))

from console import Console  # noqa: E402
from machine import Machine  # noqa: E402
from scenes import APPROVE, DENY, IGNORE, Stage, Typist, failure_report  # noqa: E402

__all__ = ["APPROVE", "DENY", "IGNORE", "BIN", "PASSWORD", "SOURCE", "USER", "Scenario",
           "Typist"]

BIN = os.environ.get("QUILO_BIN") or os.path.join(SOURCE, "build", "linux", "bin")
USER, PASSWORD = "alice", "Весна-2024"


class Scenario(unittest.TestCase):
    def setUp(self):
        self.screen = io.StringIO()
        self.stage = Stage(Machine(BIN, name="quilo-e2e"), Console(self.screen, color=False))
        self.m = self.stage.m
        self.addCleanup(self.stage.close)
        self.addCleanup(self._keep_report)  # runs first: the machine still exists
        self.report = ""

    def _keep_report(self):
        self.report = failure_report(self.m)

    def run(self, result=None):
        result = result or self.defaultTestResult()
        failed = len(result.failures) + len(result.errors)
        super().run(result)
        if len(result.failures) + len(result.errors) > failed:
            sys.stderr.write("\n=== %s: what the machine showed\n%s\n%s" % (
                self.id(), self.screen.getvalue(), self.report))
        return result

    # --- the installation -------------------------------------------------------------

    def install(self, pair="qr", setup=("--exempt", "breakglass"), portal=False):
        """The machine as the administrator sets it up: the user's Windows account, the relay
        and the phone, init (or a join, then the caller's portal), the phone paired ("qr",
        "manual" or None), the service installed, the module registered, the tile set up."""
        s = self.stage
        s.admin("winsim", "account", "add", USER, PASSWORD)
        s.start_relay(("relay", "portal") if portal else ("relay",))
        if portal:
            token = s.relay.portal.new_join_token({})["token"]
            s.admin("quilo", "join", s.relay.url, "--token", token)
        else:
            s.admin("quilo", "init", "-relay", s.relay.url)
        if pair:
            s.pair(USER, manual=pair == "manual")
        s.install_service()
        s.admin("logonui", "--register")
        s.admin("quilo", "setup", *setup)

    def logon(self, expect=0, password=PASSWORD, **kw):
        return self.stage.logon(USER, password, expect=expect, **kw)

    def typist(self, **kw):
        return Typist(self.stage.app, **kw)

    def assertLogged(self, text):
        texts = self.m.event_texts()
        self.assertTrue(any(text in t for t in texts),
                        "no event log line with %r in:\n%s" % (text, "\n".join(texts)))

    def logins(self):
        """The login requests the relay received, oldest first."""
        return self.stage.relay.relay.list_logins()
