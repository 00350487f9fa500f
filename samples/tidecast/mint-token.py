#!/usr/bin/python3
"""Mints a preview token as the appliance's web pages do, for a development
machine: signed with the key in TIDECAST_AUTH_KEY (base64, as tidecast reads
it), issued for the serial number on the sample status board, valid for an
hour from a minute ago.

    samples/tidecast/mint-token.py /preview/demo
"""

import base64
import binascii
import os
import sys
import time

import jwt  # Debian's python3-jwt

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/preview/demo"
    text = os.environ.get("TIDECAST_AUTH_KEY", "")
    if not text:
        sys.exit("mint-token.py: TIDECAST_AUTH_KEY is not set; export the key tidecast was started with "
                 "(base64)")
    try:
        key = base64.b64decode(text, validate=True)
    except binascii.Error:
        sys.exit("mint-token.py: TIDECAST_AUTH_KEY is not base64 text")
    board = os.environ.get("SYSINFO_PROFILE", os.path.join(HERE, "board"))
    with open(os.path.join(board, "sn")) as f:
        serial = f.read().strip()
    now = int(time.time())
    claims = {"iss": serial, "aud": path[1:], "nbf": now - 60, "exp": now + 3600}
    print(jwt.encode(claims, key, algorithm="HS256"))


if __name__ == "__main__":
    main()
