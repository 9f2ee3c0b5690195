#!/usr/bin/python3
"""Tests of the built package (QUILO_MSI): its tables as msiinfo reads them, and, in the Windows
test run (WINEPREFIX set), a silent installation with Wine's msiexec in a prefix of its own,
whose files and registry values are then checked."""

import os
import shutil
import subprocess
import tempfile
import unittest

MSI = os.environ["QUILO_MSI"]
VERSION = os.environ["QUILO_MSI_VERSION"]
WINE = "/usr/lib/wine/wine64"


def table(name):
    out = subprocess.run(["msiinfo", "export", MSI, name], check=True, capture_output=True,
                         text=True).stdout
    lines = out.splitlines()
    cols = lines[0].split("\t")
    return [dict(zip(cols, line.split("\t"))) for line in lines[3:]]


class Tables(unittest.TestCase):
    def test_product(self):
        props = {r["Property"]: r["Value"] for r in table("Property")}
        self.assertEqual(props["ProductVersion"], VERSION)
        self.assertEqual(props["ProductName"], "Quilo ID")
        self.assertEqual(props["UpgradeCode"], os.environ["QUILO_UPGRADE_CODE"])
        self.assertEqual(props["ALLUSERS"], "1")
        info = subprocess.run(["msiinfo", "suminfo", MSI], check=True, capture_output=True,
                              text=True).stdout
        self.assertIn("x64", info)
        # Every version replaces any other one, older or newer (a rollback goes back).
        upgrade = table("Upgrade")
        self.assertEqual(len(upgrade), 1)
        self.assertEqual(upgrade[0]["UpgradeCode"], props["UpgradeCode"])
        self.assertEqual(upgrade[0]["VersionMin"], "0.0.0")
        seq = {r["Action"]: int(r["Sequence"]) for r in table("InstallExecuteSequence")}
        self.assertLess(seq["InstallValidate"], seq["RemoveExistingProducts"])
        self.assertLess(seq["RemoveExistingProducts"], seq["InstallInitialize"])

    def test_files_in_the_program_folder(self):
        files = {r["FileName"]: r for r in table("File")}
        self.assertEqual(set(files), {"quilo.exe", "QuiloCredProv.dll"})
        # The module built in this tree, not a stand-in file.
        self.assertEqual(int(files["QuiloCredProv.dll"]["FileSize"]),
                         os.path.getsize(os.environ["QUILO_DLL"]))
        dirs = {r["Directory"]: r for r in table("Directory")}
        comps = {r["Component"]: r for r in table("Component")}
        for f in files.values():
            d = comps[f["Component_"]]["Directory_"]
            self.assertEqual(dirs[d]["DefaultDir"], "Quilo ID")
            self.assertEqual(dirs[d]["Directory_Parent"], "ProgramFiles64Folder")
            self.assertEqual(int(comps[f["Component_"]]["Attributes"]) & 256, 256, "64-bit")

    def test_service_installed_and_started(self):
        svc = table("ServiceInstall")
        self.assertEqual(len(svc), 1)
        s = svc[0]
        self.assertEqual((s["Name"], s["DisplayName"], s["ServiceType"], s["StartType"],
                          s["ErrorControl"], s["StartName"], s["Arguments"], s["Description"]),
                         ("QuiloID", "Quilo ID", "16", "2", "0", "LocalSystem", "service",
                          "Вход в Windows с подтверждением на телефоне"))
        ctl = table("ServiceControl")[0]
        self.assertEqual(ctl["Name"], "QuiloID")
        # Start on install; stop on install and uninstall; delete on uninstall.
        self.assertEqual(int(ctl["Event"]), 1 | 2 | 32 | 128)
        self.assertEqual(ctl["Wait"], "1")

    def test_module_registration_and_event_source(self):
        rows = {(r["Key"].rstrip("\\"), r["Name"]): r["Value"] for r in table("Registry")
                if r["Root"] == "2"}
        for clsid in (os.environ["QUILO_PROVIDER_CLSID"], os.environ["QUILO_FILTER_CLSID"]):
            key = "SOFTWARE\\Classes\\CLSID\\" + clsid + "\\InprocServer32"
            self.assertEqual(rows[(key, "")], "[INSTALLDIR]QuiloCredProv.dll")
            self.assertEqual(rows[(key, "ThreadingModel")], "Apartment")
        src = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QuiloID"
        self.assertEqual(rows[(src, "EventMessageFile")],
                         "#%%SystemRoot%\\System32\\EventCreate.exe")
        self.assertEqual(rows[(src, "TypesSupported")], "#7")


@unittest.skipUnless(os.environ.get("WINEPREFIX"), "no Wine prefix")
class WineInstall(unittest.TestCase):
    """The installation changes the machine (program folder, service, COM classes), which the
    other Windows tests of the run use too: it gets a Wine prefix of its own."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="quilo-msi-wine.")
        cls.env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=cls.prefix)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=cls.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def wine(self, *args):
        return subprocess.run([WINE, *args], capture_output=True, text=True, env=self.env,
                              stdin=subprocess.DEVNULL, timeout=300)

    def reg(self, key, name):
        r = self.wine("reg", "query", key, "/v", name)
        return r.stdout

    def test_silent_install(self):
        with tempfile.TemporaryDirectory() as tmp:
            # Wine's installer ends abnormally (status 91) on any ServiceControl row, so the
            # copy installed here has none: starting and stopping the service is left out.
            pkg = os.path.join(tmp, "QuiloID.msi")
            shutil.copyfile(MSI, pkg)
            subprocess.run(["msibuild", pkg, "-q", "DELETE FROM ServiceControl"], check=True)
            log = os.path.join(tmp, "install.log")
            r = self.wine("msiexec", "/i", "Z:" + pkg, "/qn", "/norestart",
                          "REINSTALLMODE=amus", "/l*v", "Z:" + log)
            text = ""
            if os.path.exists(log):
                with open(log, "rb") as f:
                    raw = f.read()
                text = raw[2:].decode("utf-16-le", "replace") if raw[:2] == b"\xff\xfe" \
                    else raw.decode("utf-8", "replace")
            folder = os.path.join(self.prefix, "drive_c", "Program Files", "Quilo ID")
            self.assertTrue(os.path.isfile(os.path.join(folder, "quilo.exe")),
                            "exit %d\n%s" % (r.returncode, text[-3000:]))
            with open(os.path.join(folder, "QuiloCredProv.dll"), "rb") as f:
                self.assertEqual(f.read(2), b"MZ")
            key = "HKLM\\SOFTWARE\\Classes\\CLSID\\" + os.environ["QUILO_PROVIDER_CLSID"] + \
                "\\InprocServer32"
            self.assertIn("QuiloCredProv.dll", self.wine("reg", "query", key).stdout)
            src = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QuiloID"
            self.assertIn("REG_EXPAND_SZ    %SystemRoot%\\System32\\EventCreate.exe",
                          self.reg(src, "EventMessageFile"))
            # The service key as regedit exports it (UTF-16): reg's console output cannot
            # show the Cyrillic description.
            export = os.path.join(tmp, "service.reg")
            self.wine("regedit", "/e", "Z:" + export,
                      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QuiloID")
            with open(export, "rb") as f:
                svc = f.read().decode("utf-16")
            self.assertIn('"Description"="Вход в Windows с подтверждением на телефоне"', svc)
            self.assertIn("Quilo ID\\\\quilo.exe service", svc)
            self.assertIn('"ObjectName"="LocalSystem"', svc)
            self.assertIn('"Start"=dword:00000002', svc)
            self.assertIn('"ErrorControl"=dword:00000000', svc)


if __name__ == "__main__":
    unittest.main()
