#!/usr/bin/env python3
"""Seeds for the framer fuzzer: each hand-written control fixture as one length-prefixed frame."""
import glob
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
fixtures = os.path.join(here, "..", "..", "tests", "fixtures", "control")
for path in sorted(glob.glob(os.path.join(fixtures, "*.json"))):
    text = open(path, "rb").read().strip()
    name = os.path.splitext(os.path.basename(path))[0]
    with open(os.path.join(here, "control-frames", name + ".bin"), "wb") as f:
        f.write(struct.pack(">I", len(text)) + text)
