#!/usr/bin/python3
"""Writes the seed inputs fuzz/corpus/<target>/seed-<n> from valid inputs of the unit tests.

Run by hand after changing a record (python3 fuzz/seeds.py); inputs that once found a fault
are kept beside the seeds under other names and are never touched here.
"""
import base64
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
b64 = lambda b: base64.b64encode(b).decode()
PHONE_KEY = ("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEJu/OvQ7p40pmkYfhizqRIrL3M5RbZJzJ+fkh6fna2BKQI4venMe7"
             "Mw0VDGdwTdJa5wVSBXRLbzG/QHB0WHLQ5g==")
OFFLINE_PUB = b64(bytes.fromhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"))
ORG_PUB = b64(bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"))
OFFLINE_PRIV = b64(bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
NOW = 1700000000
js = lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def cert(cid, user):
    return {"org_id": "org-1", "id": cid, "user_id": user, "username": user + "@example.org",
            "device_name": "Phone " + cid, "public_key": PHONE_KEY, "offline_key": OFFLINE_PUB,
            "issued_at": NOW - 3600, "expires_at": NOW + 86400 * 365}


def bundle(signed_certs):
    def doc(c):
        return {"kind": "cert", "payload": js(c), "sig": "sign"} if signed_certs else \
               {"kind": "cert", "payload": b64(js(c).encode()), "sig": b64(b"\0" * 64)}
    return {"org_id": "org-1", "server_id": "srv-1", "server_name": "PC1", "group_id": "grp-1",
            "group_name": "Group", "issued_at": NOW, "seq": 3, "login_mode": "password+phone",
            "users": [{"unix_user": "bob", "user_id": "u1",
                       "policy": {"number_matching": "always", "offline": True,
                                  "timeout_seconds": 30},
                       "certs": [doc(cert("c1", "u1")), doc(cert("c2", "u1"))]},
                      {"unix_user": "bob", "user_id": "u1", "policy": {"login_mode": "password"},
                       "certs": []},
                      {"unix_user": "alice", "user_id": "u2", "policy": {"no_phone": True},
                       "certs": [doc(cert("c3", "u3"))]}],
            "revoked": ["c2"],
            "update": {"version": "1.4.2", "not_before": NOW,
                       "window": {"days": 2, "start": 1320, "end": 120}, "source": ""}}


def pe_dll(names):
    """A PE32+ DLL for amd64 with one section ".edata" at 0x1000 (file offset 0x200) holding
    the export directory, the name pointer table and the names."""
    first = 40 + 4 * len(names)
    strings, pointers = b"", b""
    for n in names:
        pointers += struct.pack("<I", 0x1000 + first + len(strings))
        strings += n.encode() + b"\0"
    sec = bytearray(40)
    struct.pack_into("<I", sec, 24, len(names))
    struct.pack_into("<I", sec, 32, 0x1000 + 40)
    sec = bytes(sec) + pointers + strings
    img = bytearray(0x200)
    img[0:2] = b"MZ"
    struct.pack_into("<I", img, 0x3c, 0x40)
    img[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", img, 0x44, 0x8664, 1, 0, 0, 0, 240, 0x2022)
    struct.pack_into("<H", img, 0x58, 0x20b)
    struct.pack_into("<III", img, 0x58 + 108, 16, 0x1000, 40)
    struct.pack_into("<8sIIII", img, 0x58 + 240, b".edata", len(sec), 0x1000, len(sec), 0x200)
    return bytes(img) + sec


def elf_so(names, pie=False):
    """A 64-bit little-endian x86-64 ET_DYN object: .dynsym, .dynstr and .dynamic."""
    dynstr = b"\0"
    syms = bytes(24)
    for n in names:
        syms += struct.pack("<IBBHQQ", len(dynstr), 0x12, 0, 1, 0x1000, 16)
        dynstr += n.encode() + b"\0"
    dynamic = struct.pack("<qQqQ", 0x6ffffffb, 0x08000000 if pie else 0, 0, 0)
    body = dynstr + bytes(-len(dynstr) % 8)
    sym_at = 64 + len(body)
    body += syms
    dyn_at = 64 + len(body)
    body += dynamic
    shoff = 64 + len(body)
    header = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    header += struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 0, shoff, 0, 64, 0, 0, 64, 4, 0)
    sections = bytes(64)
    sections += struct.pack("<IIQQQQIIQQ", 0, 11, 2, 0, sym_at, len(syms), 2, 1, 8, 24)
    sections += struct.pack("<IIQQQQIIQQ", 0, 3, 2, 0, 64, len(dynstr), 0, 0, 1, 0)
    sections += struct.pack("<IIQQQQIIQQ", 0, 6, 3, 0, dyn_at, len(dynamic), 2, 0, 8, 16)
    return header + body + sections


release = {"product": "quilo-agent", "channel": "stable", "version": "1.4.2", "seq": 7,
           "released_at": NOW, "min_version": "1.3.0", "notes": "fixes",
           "files": [{"os": "windows", "arch": "amd64", "format": "msi",
                      "path": "agent/1.4.2/setup.msi", "size": 1048576, "sha256": "ab" * 32},
                     {"os": "linux", "arch": "amd64", "format": "deb", "path": "pkg/a.deb",
                      "size": 1, "sha256": "00" * 32}]}
signed_bundle = {"kind": "agent-bundle", "payload": b64(js(bundle(False)).encode()),
                 "sig": b64(b"\1" * 64)}
sync = {"bundle": signed_bundle, "links": {"c1": {"link_id": "L1", "link_token": "L1.tok"}}}
event = {"id": "AAAAAAAAAAAAAAAA", "time": NOW, "user": "bob", "remote_addr": "10.0.0.5",
         "service": "windows", "result": "allow", "method": "push", "cert_id": "c1",
         "device": "Pixel"}
enrollment = {"link_id": "l1", "link_token": "t1", "public_key": PHONE_KEY,
              "device_name": "Pixel", "paired_at": NOW, "offline_secret": b64(b"s" * 32)}
config = {"relay_url": "https://relay.example.com", "relay_token": "secret",
          "server_name": "PC1", "timeout_seconds": 45, "unpaired_users": "password",
          "offline": "challenge", "number_matching": "always",
          "windows": {"scope": "rdp", "exempt": ["Administrator", "PC1\\svc"]},
          "portal": {"url": "https://portal.example.com", "org_id": "org-1", "org_name": "Org",
                     "org_key": ORG_PUB, "server_id": "srv-1", "server_name": "PC1",
                     "server_token": "tok", "offline_key": OFFLINE_PRIV}}



def packed_logon(message_type, domain, user, password):
    """A packed KERB_INTERACTIVE_UNLOCK_LOGON as Remote Desktop hands it to the logon module."""
    texts = [t.encode("utf-16-le") for t in (domain, user, password)]
    head = bytearray(64)
    head[0:4] = message_type.to_bytes(4, "little")
    offset = 64
    for field, text in zip((8, 24, 40), texts):
        head[field:field + 2] = len(text).to_bytes(2, "little")
        head[field + 2:field + 4] = len(text).to_bytes(2, "little")
        head[field + 8:field + 16] = offset.to_bytes(8, "little")
        offset += len(text)
    return bytes(head) + b"".join(texts)


SEEDS = {
    "logon_pipe": ["PING 1\n", "BEGIN 1 2 logon CORP\\\\alice\r\nANSWER 42\n",
                   "BEGIN 1 4294967295 unlock Anna Maria\nANSWER\n",
                   "BEGIN 2 1 Logon x\\\n", "ping 1\n" + "x" * 4100 + "\n"],
    "json": [js({"name": "plain", "small": -5, "flag": True, "d": 2.5e3,
                 "list": [{"s": "a", "n": 3, "u": 7}, None], "opt": {"s": "x"},
                 "map": {"k": {"s": "v"}}, "strs": ["a", "b"], "any": {"a": [1, "x", None]}}),
             '{"NAME":"esc \\" \\\\ \\/ \\b\\f\\n\\r\\t \\u0041\\ud83d\\ude00 \\ud800","Name":"x"}',
             '\ufeff {"unknown":[1,-0.0,true,false,null,{"a":{"b":[]}}],"d":-1e-7} '],
    "config_file": [js(config), js({"relay_url": "https://relay.example.com"})],
    "user_file": [js({"user": "bob", "devices": [enrollment]})],
    "guard_file": [js({"fail-ip:10.0.0.1": [NOW - 60, NOW - 1],
                       "push-user:bob": [NOW - 500, NOW - 30],
                       "offline:bob|10.0.0.1": [NOW - 10], "offline-user:bob": [NOW - 10]})],
    "bundle_cache": [js({"fetched_at": NOW, "sync": sync})],
    "journal_file": [js(event) + "\n" + js(dict(event, result="deny", reason="denied")) +
                     "\r\n{bad line\n"],
    "relay_answer": ["\x00" + js({"pairing_id": "P1", "code": "ABCDEFGH", "poll_token": "pt",
                                   "expires_at": NOW + 300}),
                     "\x01" + js({"status": "completed", "link_id": "L1", "link_token": "L1.tok",
                                   "public_key": PHONE_KEY, "device_name": "Pixel",
                                   "offline_key": OFFLINE_PUB, "confirm": "c"}),
                     "\x02" + js({"request_id": "R1", "expires_at": NOW + 60}),
                     "\x03" + js({"status": "approved", "signature": "MEUCIQ"}) + ' {"x":1}',
                     "\x04" + js({"error": "not found"})],
    "portal_answer": ["\x00" + js({"org": {"id": "org-1", "name": "Org", "public_key": ORG_PUB},
                                   "server_id": "srv-1", "server_name": "PC1",
                                   "server_token": "tok", "relay_url": "https://relay.example.com",
                                   "group_name": "Group", "login_mode": "password+phone"}),
                      "\x01" + js(sync)],
    "signed_doc": [js({"kind": "cert", "payload": b64(js(cert("c1", "u1")).encode()),
                       "sig": b64(b"\0" * 64)}), js(signed_bundle)],
    "cert": [js(cert("c1", "u1"))],
    "bundle": [js(bundle(True))],
    "release": [js(release)],
    "update_state": ["\x00" + js({"manifest_seq": 6, "attempts": {"1.5.0": {
                         "count": 2, "last": NOW, "state": "rolled_back", "error": "doctor: x"}},
                                   "pending": {"from": "1.4.2", "to": "1.5.0",
                                               "state": "rolled_back", "error": "x", "time": NOW},
                                   "packages": {"1.4.2": {"path": "pkgs/1.4.2/q.msi", "file": {
                                       "os": "windows", "arch": "amd64", "format": "msi",
                                       "path": "agent/1.4.2/q.msi", "size": 10,
                                       "sha256": "ab" * 32}}}}),
                     "\x01" + js({"fail": 1, "warn": 0, "version": "1.5.0",
                                  "failures": [{"key": "service", "text": "служба"}]}),
                     b"\x02\xff\xfe" + "Action ended: X. Return value 3.\r\nError 1920\r\n"
                     .encode("utf-16-le")],
    "der": [base64.b64decode(PHONE_KEY),
            bytes.fromhex("3045022100" + "81" * 32 + "0220" + "7f" * 32)],
    "url": ["https://bob:secret@relay.example.com:8443/v1/a b?q=\"x\"#frag\n../links/./z?wait=1",
            "http://[::1]:8080/path\n//other:81/y", "////evil.example/x\n./a:b"],
    "version": ["1.4.2\n1.4.2~rc1", "1.4.2-5-g3fa9c01-dirty\n1.4.2+git5.g3fa9c01"],
    "codes": ["abcd-efgh", "1234 5678", "pj1.id.secret.fingerprint"],
    "pairing": ["K7QX92MD\0https://relay.example.com/quilo\0alice@PC-1",
                "ab cd\0http://127.0.0.1:8080\0\u0431\u0443\u0445@\u041f\u041a"],
    "ip": ["127.0.0.1", "::ffff:10.1.2.3", "2001:db8::/33", "10.1.0.0/16"],
    "codecs": ["aGVsbG8gd29ybGQ=", "0123456789abcdef", "\u043f\u0440\u0438\u0432\u0435\u0442"],
    "flags": ["-relay\0https://x\0--yes\0-n=4\0user\0--\0-x", "-h", "--n\0abc"],
    "logon_block": [packed_logon(2, "CORP", "alice", "secret"), packed_logon(7, "", "bob@corp.example", ""),
                    packed_logon(2, "PC01", "\u043f\u0451\u0442\u0440", "pw")],
    "pe_image": [pe_dll(["DllGetClassObject", "DllRegisterServer"]), pe_dll([" padded "])],
    "elf_image": [elf_so(["DllGetClassObject", "DllRegisterServer"]),
                  elf_so(["DllGetClassObject"], pie=True)],
    "format": ["%s=%d %q %v %w %x %.20q %-4s|%04d %*s\0\u043f\u0440\u0438\u0432\u0435\u0442\n"],
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for n, seed in enumerate(seeds, 1):
        data = seed if isinstance(seed, bytes) else seed.encode()
        with open(os.path.join(folder, "seed-%d" % n), "wb") as f:
            f.write(data)
