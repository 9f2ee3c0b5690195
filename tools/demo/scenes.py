"""What the administrator and the user do on a Machine, shown on a Console as they see it:
commands and their output, pairing a phone by its camera, and logons at the logon screen
with the phone in the user's hand. The demo plays these scenes in order; the end-to-end
scenarios play them one by one, each on a machine of its own, with the console kept for the
failure message.
"""

import os
import re
import time

from machine import Failed
from quilo_peers.app import APPROVE, DENY, IGNORE, PhoneApp

# A challenge as the tile shows it: two groups of four symbols of the challenge alphabet.
CHALLENGE = re.compile(r"[Вв]ызов:? ([2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4})")


def last_tile(shown):
    """The tile as last drawn by the driver (from its last top edge on)."""
    return shown[shown.rfind("┌─"):]


class Person:
    """The phone's owner: presses the button that the scene wants (APPROVE unless told
    otherwise for the next notifications), after a moment to reach for the phone. A choice
    may be a function of the notification, for what happens elsewhere while the phone shows
    it; it returns the button."""

    def __init__(self, pause=0.0):
        self.pause = pause
        self.next = []

    def will(self, *choices):
        self.next.extend(choices)

    def __call__(self, login):
        if self.pause:
            time.sleep(self.pause)  # the person reading the notification, for the viewer
        choice = self.next.pop(0) if self.next else APPROVE
        return choice(login) if callable(choice) else choice


class Typist:
    """The user at the tile: types the number that the phone shows for the approval (or a
    wrong one), leaves the field empty when the phone shows none, and with the relay gone
    reads the challenge off the tile, types it into the phone's emergency screen and types
    back its code."""

    def __init__(self, app, phone_reachable=True, wrong_number=False, wait=40, password=None):
        self.app = app
        self.password = password  # typed at the tile when the options do not give it
        self.phone_reachable = phone_reachable
        self.wrong_number = wrong_number
        self.wait = wait

    def __call__(self, shown, question):
        if question == "Пароль":
            return self.password
        if question != "Число или код":
            return None
        challenge = CHALLENGE.search(last_tile(shown))
        if challenge:
            return self.app.emergency(challenge.group(1))
        if not self.phone_reachable:
            return ""
        answer = self.app.wait_answer(self.wait)
        if not answer or answer["choice"] != APPROVE:
            return ""
        number = answer["number"]
        if self.wrong_number:
            number = "%02d" % ((int(number) + 1) % 100)
        return number


class Stage:
    """A machine with its console, its relay and the phone app of its user."""

    def __init__(self, machine, console, device_name="Телефон Алисы", decide=None):
        self.m = machine
        self.console = console
        self.device_name = device_name
        self.person = Person()
        self.decide = decide or self.person
        self.relay = None
        self.app = None

    def close(self):
        if self.app:
            self.app.close()
        self.m.close()

    # --- the administrator ------------------------------------------------

    def admin(self, program, *args, input=None, expect=0, display=None):
        """Runs a command as the administrator types it and shows its output; a different
        exit status than expect (None: any) fails the step."""
        self.console.command([program] + list(args), display)
        ran = self.m.run(program, args, input=input)
        self.console.output(ran.out + ran.err)
        if expect is not None and ran.code != expect:
            raise Failed("%s ended with exit status %d (expected %d)" % (
                " ".join([program] + list(args[:2])), ran.code, expect))
        return ran

    def install_service(self):
        """quilo service install, then what the administrator waits for before going on: the
        service reported running (the start returns once its process runs; the pipe comes a
        moment later)."""
        ran = self.admin("quilo", "service", "install")
        self.m.wait_running(timeout=30)
        return ran

    def start_relay(self, roles=("relay",), **kw):
        """The relay (with "portal": the portal and its relay) and the phone app at once."""
        self.relay = self.m.relay(roles, **kw)
        self.app = PhoneApp(self.relay.relay, self.console.phone, self.device_name,
                            self.decide)
        return self.relay

    def pair(self, user, manual=False):
        """quilo pair: the phone scans the QR code off the console (or the code is typed),
        the safety codes are compared, and the administrator confirms."""
        args = ["pair"] + (["-manual"] if manual else []) + [user]
        self.console.command(["quilo"] + args)
        t = self.m.talk("quilo", args, self.console.screen)
        shown = t.until("Ожидание телефона…\n")
        if manual:
            code = re.search(r"код:\s+(\S+)", shown)
            if not code:
                raise Failed("quilo pair -manual showed no code")
            phone = self.app.type_code(code.group(1))
        else:
            phone = self.app.scan(shown)
        question = t.until("[y/N] ")
        if phone["safety_code"] not in question[len(shown):]:
            t.send("n")
            raise Failed("the safety code on the phone (%s) is not the one quilo shows" %
                         phone["safety_code"])
        t.send("y")
        self.console.say("Код безопасности совпал на экране и на телефоне: %s." %
                         phone["safety_code"])
        code = t.wait()
        if code != 0:
            raise Failed("quilo pair ended with exit status %d" % code)
        return phone

    # --- the user -----------------------------------------------------------

    def logon(self, user, password, unlock=False, rdp_from=None, typist=None, expect=0):
        """The logon screen with the user typing (the password too when it is None); returns
        the Ran of the driver. A different
        exit status than expect (0 logged on, 1 refused) fails the step."""
        args, shown_args = ["--user", user], ["--user", user]
        if password is not None:  # else the user types it at the tile
            args += ["--password", password]
            shown_args += ["--password", "•" * len(password)]
        for flag, value in (("--unlock", unlock), ("--rdp-from", rdp_from)):
            if value:
                extra = [flag] if value is True else [flag, value]
                args += extra
                shown_args += extra
        self.console.command(["logonui"] + shown_args)
        typist = typist or Typist(self.app)

        def answer(shown, question):
            reply = typist(shown, question)
            if reply is not None and not answer.shows_typing:
                # The question again when the phone's screen came in between.
                self.console.prompt(question + ": ")
            return reply

        answer.shows_typing = getattr(typist, "shows_typing", False)
        ran = self.m.logon(args, answer=answer, show=self.console.screen)
        if expect is not None and ran.code != expect:
            raise Failed("the logon screen ended with exit status %d (expected %d)" % (
                ran.code, expect))
        return ran

    # --- what the machine recorded -------------------------------------------

    def show_events(self, since=0):
        """The service's event log entries after the first since, with winsim eventlog
        (the Event Viewer of the stand-in); returns them."""
        entries = self.m.events()[since:]
        self.admin("winsim", "eventlog", "-source", "QuiloID", "-n", str(max(1, len(entries))))
        return entries


def failure_report(machine):
    """What an administrator looks at when a step failed: the service's output and the
    event log."""
    log = machine.service_log().rstrip()
    events = "\n".join("%s %s: %s" % (e.get("type"), e.get("source"), e.get("text"))
                       for e in machine.events(source=None))
    return ("--- %s\n%s\n--- event log (%s)\n%s\n" % (
        os.path.join(machine.root, "services", "QuiloID.log"), log or "(empty)",
        os.path.join(machine.root, "eventlog", "Application.jsonl"), events or "(empty)"))


__all__ = ["APPROVE", "DENY", "IGNORE", "CHALLENGE", "Failed", "Person", "Stage", "Typist",
           "failure_report", "last_tile"]
