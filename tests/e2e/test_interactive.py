"""The interactive demo on a terminal (a pseudo-terminal here), with the person playing the
user: the password typed at the tile without echo, a key pressed on the phone, the number
read off the phone and typed, the challenge typed into the phone's emergency screen and its
code typed back."""

import os
import pty
import re
import select
import sys
import termios
import time
import unittest

from scenario import BIN, PASSWORD, SOURCE


class Terminal:
    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ["NO_COLOR"] = "1"
            os.execv(argv[0], argv)
        self.text = ""
        self.seen = 0  # what the person has read so far

    def read(self, timeout):
        if not select.select([self.fd], [], [], timeout)[0]:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # the program ended and closed the terminal
            data = b""
        self.text += data.decode("utf-8", "replace")
        return bool(data)

    def expect(self, pattern, timeout=60):
        """Waits until the screen shows pattern after what was read before."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.compile(pattern).search(self.text, self.seen)
            if m:
                self.seen = m.end()
                return m
            left = deadline - time.monotonic()
            if left <= 0 or not self.read(left):
                raise AssertionError("no %r on the screen:\n%s" % (pattern, self.text[-3000:]))

    def expect_all(self, *patterns, timeout=60):
        """Waits until the screen shows every pattern after what was read before, in any
        order (the tile's question and the phone's buttons come from two programs)."""
        start = self.seen
        ends = []
        for pattern in patterns:
            self.seen = start
            ends.append(self.expect(pattern, timeout).end())
        self.seen = max(ends)

    def type(self, text, off=0):
        """Types text once the terminal's local modes in off are switched off (ECHO for a
        password, ICANON for a key), as they are by the time a person answers."""
        deadline = time.monotonic() + 10
        while termios.tcgetattr(self.fd)[3] & off:
            if time.monotonic() > deadline:
                raise AssertionError("the terminal mode was not switched for %r" % text)
            time.sleep(0.01)  # no event tells of a mode change
        os.write(self.fd, text.encode())

    def wait(self):
        while self.read(60):
            pass
        return os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])


class InteractiveTest(unittest.TestCase):
    def test_the_person_plays_the_user(self):
        t = Terminal([sys.executable, os.path.join(SOURCE, "tools", "demo", "demo.py"),
                      "--interactive", "--bin", BIN])
        for logon in ("console", "unlock", "rdp", "deny", "offline"):
            t.expect("пароль alice: " if logon == "rdp" else "Пароль: ")
            t.type(PASSWORD + "\n", off=termios.ECHO)
            if logon == "offline":
                t.expect("Число или код: ")
                t.type("\n")  # no phone: the field left empty
                challenge = t.expect(r"вызов ([A-Z0-9]{4}-[A-Z0-9]{4})").group(1)
                t.expect("Аварийный вход › вызов: ")
                t.type(challenge + "\n")
                code = t.expect(r"Код:    (\d{4}) (\d{4})")
                t.type(code.group(1) + code.group(2) + "\n")
                continue
            t.expect_all("Число или код: ", r"\[о\] Отклонить › ")
            if logon == "deny":
                t.type("о", off=termios.ICANON)
                t.expect("Вы отклонили вход.")
                t.type("\n")
                continue
            t.type("р", off=termios.ICANON)
            t.type(t.expect(r"Число для экрана входа:\s+(\d\d)").group(1) + "\n")
            t.expect("пароль: (не )?защищён, совпадает с введённым")
        self.assertEqual(t.wait(), 0, t.text[-3000:])
        self.assertIn("✔ Все шаги прошли как показано.", t.text)
        self.assertNotIn(PASSWORD, t.text)  # never echoed


if __name__ == "__main__":
    unittest.main()
