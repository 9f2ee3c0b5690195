#!/usr/bin/python3
"""Starts a test peer on 127.0.0.1.

    peer.py relay  [--relay-token T] [--state FILE] [--port N] [--no-stdin] [-v]
    peer.py portal [--relay-token T] [--state FILE] [--port N] [--no-stdin] [-v]
                   [--org-seed TEXT] [--org-id ID] [--org-name NAME] [--relay-url URL]
    peer.py release --root DIR [--port N] [--no-stdin] [-v]

"portal" serves the portal API and, on the same port, the relay that its certified
phones are linked to. "release" serves the files of a release repository folder.
The first line on stdout is {"port": N}. The peer serves until
stdin reaches end of file (unless --no-stdin), SIGTERM or SIGINT, then exits.
"""

import argparse
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quilo_peers.server import PeerServer  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(prog="peer.py", description="Quilo ID test peers")
    ap.add_argument("role", choices=["relay", "portal", "release"])
    ap.add_argument("--root", help="release: the repository folder to serve")
    ap.add_argument("--relay-token", default="", help="bearer token required to create pairings")
    ap.add_argument("--state", help="JSON file keeping links and portal data across restarts")
    ap.add_argument("--port", type=int, default=0, help="port to bind (default: a free one)")
    ap.add_argument("--no-stdin", action="store_true", help="ignore stdin; stop on SIGTERM only")
    ap.add_argument("-v", "--verbose", action="store_true", help="log requests to stderr")
    ap.add_argument("--org-seed", help="derive the organisation key from this text")
    ap.add_argument("--org-id", default="org-1")
    ap.add_argument("--org-name", default="Тестовая организация")
    ap.add_argument("--relay-url", default="", help="relay_url of join answers (empty: the portal)")
    args = ap.parse_args(argv)

    roles = {"portal": ("relay", "portal"), "release": ("release",)}.get(args.role, ("relay",))
    peer = PeerServer(roles, relay_token=args.relay_token, state_path=args.state,
                      port=args.port, org_seed=args.org_seed, org_id=args.org_id,
                      org_name=args.org_name, relay_url=args.relay_url, verbose=args.verbose,
                      release_root=args.root)
    peer.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    sys.stdout.write(json.dumps({"port": peer.port}) + "\n")
    sys.stdout.flush()
    if not args.no_stdin:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read1(65536):
                    pass
            except (AttributeError, OSError, ValueError):
                pass
            done.set()
        threading.Thread(target=watch_stdin, daemon=True).start()
    while not done.wait(0.5):
        pass
    peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
