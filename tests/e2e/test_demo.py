"""The demo itself, as a newcomer runs it (without the build): every step ends with its
verdict, the exit status is 0, and nothing of the machine is left running or behind."""

import os
import re
import subprocess
import sys
import unittest

from scenario import BIN, SOURCE
from machine import processes_with  # after scenario, which finds it


class DemoTest(unittest.TestCase):
    def test_every_step_goes_as_shown(self):
        env = dict(os.environ, NO_COLOR="1")
        p = subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "demo", "demo.py"),
                            "--bin", BIN], capture_output=True, text=True, env=env, timeout=240)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stdout.count("\n✔ "), 7, p.stdout)  # six steps and the summary
        root = re.search(r"(\S+/quilo-demo\.\w+)", p.stdout).group(1)
        self.assertFalse(os.path.exists(root))
        self.assertEqual(processes_with(root), [])


if __name__ == "__main__":
    unittest.main()
