"""The demo's terminal output: step headings, the administrator's commands and what they
print, the logon screen, the phone's screen beside it, and a verdict per step.

Each piece is written whole under one lock, so that what the computer and the phone show at
the same time never mixes within a line. Colours only on a terminal, and never with NO_COLOR
set.
"""

import os
import shlex
import sys
import threading

PHONE_INDENT = " " * 34  # the phone's screen stands to the right of the logon screen


class Console:
    def __init__(self, out=None, color=None):
        self.out = out or sys.stdout
        if color is None:
            color = self.out.isatty() and not os.environ.get("NO_COLOR")
        self.color = color
        self.lock = threading.Lock()
        self._midline = False  # the last write left a line open (a question)
        self._asking = ""  # the question the keyboard waits on, shown again after a block

    def _paint(self, code, text):
        return "\x1b[%sm%s\x1b[0m" % (code, text) if self.color else text

    def write(self, text):
        with self.lock:
            self._write(text)

    def _write(self, text):
        if not text:
            return
        self.out.write(text)
        self.out.flush()
        self._midline = not text.endswith("\n")

    def _block(self, text):
        """A block of whole lines; a question left open on the line is closed first and, while
        the keyboard waits on it, asked again below the block."""
        with self.lock:
            if self._midline:
                self._write("\n")
            self._write(text if text.endswith("\n") else text + "\n")
            self._write(self._asking)

    def heading(self, number, title):
        line = "═" * 78
        self._block("\n" + self._paint("1;34", line) + "\n"
                    + self._paint("1", " Шаг %s. %s" % (number, title)) + "\n"
                    + self._paint("1;34", line))

    def say(self, text):
        """The narrator: what happens next and why."""
        self._block(self._paint("3", text))

    def command(self, argv, display=None):
        """A command as the administrator types it."""
        text = display or " ".join(shlex.quote(a) for a in argv)
        self._block(self._paint("1;33", "admin# ") + self._paint("1", text))

    def output(self, text):
        """What a program printed, as it printed it."""
        if text:
            self._block(text)

    def screen(self, text):
        """The logon screen as the driver prints it (questions stay open on their line)."""
        self.write(text)

    def prompt(self, text, fresh=False, waiting=False):
        """A question: on a line of its own when fresh, else only when the line it belongs on
        is no longer open (something was shown in between). waiting: the keyboard waits on
        it until answered()."""
        with self.lock:
            if fresh and self._midline:
                self._write("\n")
            if fresh or not self._midline:
                self._write(text)
            if waiting:
                self._asking = text

    def answered(self, shown):
        """The keyboard's question is answered; shown is what the answer shows."""
        with self.lock:
            self._asking = ""
            self._write(shown)

    def phone(self, text):
        self._block("\n".join(PHONE_INDENT + self._paint("36", line)
                              for line in text.split("\n")))

    def verdict(self, ok, text):
        mark = self._paint("1;32", "✔ ") if ok else self._paint("1;31", "✘ ")
        self._block(mark + self._paint("1", text))
