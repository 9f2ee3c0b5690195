#!/usr/bin/python3
"""Makes the test release key pair of a build folder: testkey.py DIR writes DIR/signing.key
(standard Base64 of the 32-byte Ed25519 seed followed by the 32-byte public key, mode 0600)
and DIR/signing.pub (standard Base64 of the public key). An existing pair is kept.

Test programs built in that folder trust signing.pub; nothing else ever does.
"""

import base64
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519


def main(out):
    key_path = os.path.join(out, "signing.key")
    pub_path = os.path.join(out, "signing.pub")
    if os.path.exists(key_path) and os.path.exists(pub_path):
        return 0
    os.makedirs(out, mode=0o700, exist_ok=True)
    priv = ed25519.Ed25519PrivateKey.generate()
    seed = priv.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                              serialization.NoEncryption())
    pub = priv.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(base64.b64encode(seed + pub).decode() + "\n")
    with open(pub_path, "w") as f:
        f.write(base64.b64encode(pub).decode() + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
