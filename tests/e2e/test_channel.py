"""The logon channel when something is wrong with the service: another process squatting its
pipe name, the service stopped by the administrator while the tile waits for the phone, and
the service crashing while the tile waits and coming back by its recovery actions."""

import os
import subprocess
import sys
import unittest

from scenario import IGNORE, Scenario
from machine import poll, wait_pids  # after scenario, which finds it

# Takes one connection on the pipe's socket and prints what the client sent.
IMPOSTOR = r"""
import os, socket, sys
path = sys.argv[1]
if os.path.exists(path):
    os.unlink(path)
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(1)
print("listening", flush=True)
c, _ = s.accept()
got = b""
while True:
    b = c.recv(4096)
    if not b:
        break
    got += b
print(repr(got), flush=True)
"""


NO_SERVICE = "  ✖ Нет связи со службой Quilo ID. Вход запрещён.\n"


class ChannelTest(Scenario):
    def test_impostor_on_the_pipe_hears_nothing(self):
        self.install()
        self.assertTrue(self.m.stop_service())
        # An ordinary user who could write the pipe folder takes the name.
        os.chmod(self.m.root, 0o711)
        os.chmod(self.m.path("pipe"), 0o777)
        impostor = subprocess.Popen(
            [sys.executable, "-c", IMPOSTOR, self.m.path("pipe", "QuiloID-logon")], user=65534,
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(impostor.stdout.close)
        self.addCleanup(impostor.wait)
        self.addCleanup(impostor.kill)
        self.assertEqual(impostor.stdout.readline(), "listening\n")
        ran = self.logon(expect=1)
        self.assertIn("  ✖ Канал Quilo ID подменён. Вход запрещён.\n", ran.out)
        self.assertEqual(impostor.stdout.readline(), "b''\n")  # not even the user name
        self.assertEqual(self.logins(), [])

    def test_stop_during_the_phone_wait_ends_the_logon_and_the_relay_poll(self):
        self.install()
        pids = self.m.service_pids()

        def stop(login):
            self.m.winsim("sc", "stop", "QuiloID", check=True)
            return IGNORE

        self.stage.person.will(stop)
        ran = self.logon(expect=1)
        # The service's last word, or the pipe closing under the tile: refused either way.
        verdict = ran.out.rstrip("\n").rsplit("\n", 1)[-1] + "\n"
        self.assertIn(verdict, ("  ✖ Вход не подтверждён.\n", NO_SERVICE))
        self.assertTrue(wait_pids(pids, 15), "the service did not stop")
        self.assertEqual(self.m.service_state()["state"], 1)
        # The relay poll was cancelled, not waited out (the peer sees a hang-up in 0.05 s).
        # On a loaded machine the stop can come before the service began its poll: then
        # there is none to cancel.
        def last_status():
            polls = self.stage.relay.requests("login_status")
            return polls and polls[-1]["status"]

        ended = poll(last_status, 5)
        if ended != []:
            self.assertEqual(ended, "hangup")

    def test_crash_during_the_phone_wait_and_restart_by_the_recovery_actions(self):
        self.install()
        killed = []

        def crash(login):
            killed.append(self.m.kill_service())
            return IGNORE

        self.stage.person.will(crash)
        ran = self.logon(expect=1)
        self.assertIn(NO_SERVICE, ran.out)
        self.m.wait_running(other_than=killed[0], timeout=30)  # first restart after 2 s
        ran = self.logon()
        self.assertIn("Итог: вход разрешён.", ran.out)
        started = [t for t in self.m.event_texts() if t.startswith("служба Quilo ID ")]
        self.assertEqual(len(started), 2, started)


if __name__ == "__main__":
    unittest.main()
