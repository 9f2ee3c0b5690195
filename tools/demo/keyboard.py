"""The keyboard of the interactive demo, where the person at it plays the user: at the logon
screen (lines: the password without echo, the number, the offline code) and on the phone
(one key for a button; a line for the challenge on the emergency screen).

One reader thread serves the questions in turn; a question of the phone goes first, since
the number for the tile only comes once the phone has approved. A question that a phone
question interrupts is asked again afterwards.
"""

import os
import select
import termios
import threading

from quilo_peers.app import APPROVE, DENY
from quilo_peers.relay import ApiError
from scenes import CHALLENGE, last_tile

BUTTONS = {"р": APPROVE, "a": APPROVE, "о": DENY, "d": DENY}


class Keyboard:
    def __init__(self, console, fd=0):
        self.console = console
        self.fd = fd
        self.tty = os.isatty(fd)
        self.saved = termios.tcgetattr(fd) if self.tty else None
        self._cond = threading.Condition()
        self._asks = []
        self._buf = b""
        self._eof = False
        self._closed = False
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        with self._cond:
            self._closed = True
            self._cond.notify_all()
        os.write(self._wake_w, b"x")
        self._thread.join(timeout=5)
        if self.tty:
            termios.tcsetattr(self.fd, termios.TCSADRAIN, self.saved)
        os.close(self._wake_r)
        os.close(self._wake_w)

    def ask(self, prompt, keys=None, secret=False, fresh=False):
        """Asks the person: returns the line typed (without its line feed), or for keys the
        key pressed; None at the end of the input. A fresh question (the phone's, the RDP
        client's) stands on a line of its own and goes before the questions of the tile."""
        q = {"prompt": prompt, "keys": keys, "secret": secret, "fresh": fresh, "done": False,
             "answer": None}
        with self._cond:
            if self._eof or self._closed:
                return None
            self._asks.append(q)
            self._asks.sort(key=lambda a: not a["fresh"])  # stable: the fresh ones first
            self._cond.notify_all()
            os.write(self._wake_w, b"x")
            while not q["done"]:
                self._cond.wait()
        return q["answer"]

    # --- what the demo asks ----------------------------------------------------

    def phone_buttons(self, login):
        """The decider of the phone app: the person presses a button."""
        key = self.ask(" " * 34 + "Телефон: [р] Разрешить, [о] Отклонить › ",
                       keys=set(BUTTONS), fresh=True)
        return BUTTONS.get(key, DENY)

    def typist(self, app):
        keyboard = self

        def answer(shown, question):
            challenge = CHALLENGE.search(last_tile(shown))
            while challenge:
                typed = keyboard.ask(" " * 34 + "Телефон › Аварийный вход › вызов: ",
                                     fresh=True)
                if typed is None:
                    return None
                try:
                    app.emergency(typed)
                    break
                except (ApiError, ValueError, KeyError) as exc:
                    keyboard.console.phone("Не похоже на вызов: %s" % exc)
            return keyboard.ask(question + ": ", secret=question == "Пароль")

        answer.shows_typing = True
        return answer

    # --- the reader ---------------------------------------------------------------

    def _serve(self):
        while True:
            with self._cond:
                while not self._asks and not self._closed:
                    self._cond.wait()
                if self._closed:
                    return
                q = self._asks[0]
            self._serve_one(q)

    def _mode(self, q):
        if not self.tty:
            return
        attrs = termios.tcgetattr(self.fd)
        lflag = self.saved[3]
        if q["keys"]:
            lflag &= ~(termios.ICANON | termios.ECHO)
        elif q["secret"]:
            lflag &= ~termios.ECHO
        attrs[3] = lflag
        attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 1, 0
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def _finish(self, q, answer, shown):
        self.console.answered(shown)
        with self._cond:
            q["answer"], q["done"] = answer, True
            self._asks.remove(q)
            self._cond.notify_all()

    def _serve_one(self, q):
        self.console.prompt(q["prompt"], fresh=q["fresh"], waiting=True)
        self._mode(q)
        while True:
            answer = self._take(q)
            if answer is not None:
                text, shown = answer
                return self._finish(q, text, shown)
            if self._eof:
                with self._cond:
                    for a in list(self._asks):
                        a["done"] = True
                    self._asks.clear()
                    self._cond.notify_all()
                self.console.answered("\n")
                return
            ready = select.select([self.fd, self._wake_r], [], [])[0]
            if self._wake_r in ready:
                os.read(self._wake_r, 64)
                with self._cond:
                    if self._closed:
                        return
                    if self._asks and self._asks[0] is not q:
                        self.console.answered("\n")  # a fresh question first; this one after
                        return
            if self.fd in ready:
                data = os.read(self.fd, 1024)
                self._eof = not data
                self._buf += data

    def _take(self, q):
        """The answer that the buffered input gives (text, what to show), or None yet."""
        if q["keys"] and self.tty:
            text = self._buf.decode("utf-8", "ignore").lower()
            self._buf = b""
            for ch in text:
                if ch in q["keys"]:
                    return ch, ch + "\n"
            return None
        if b"\n" not in self._buf:
            if self._eof and self._buf:
                self._buf += b"\n"
            else:
                return None
        line, self._buf = self._buf.split(b"\n", 1)
        text = line.decode("utf-8", "replace").rstrip("\r")
        if q["keys"]:
            key = text.strip().lower()[:1]
            return (key, key + "\n") if key in q["keys"] else None
        if q["secret"]:
            return text, "•" * len(text) + "\n"
        # A terminal has echoed the line already; input from a pipe is shown here.
        return text, "" if self.tty else text + "\n"
