#!/usr/bin/env python3
"""Builds a stand-in installer: the installer program followed by the programs it places.

  pack_setup.py OUTPUT STUB PROGRAM...

Layout after the stub's bytes (little-endian), read back by src/setup.c:
  per program: b"PLEN" | u32 name length | u32 mode | u64 size | name | data
  trailer:     u64 offset of the first entry | u32 count | u32 reserved | b"PELPAYLD"
"""

import os
import stat
import struct
import sys


def pack(output, stub, programs):
    temporary = output + ".tmp"
    with open(temporary, "wb") as out:
        with open(stub, "rb") as source:
            out.write(source.read())
        offset = out.tell()
        for program in programs:
            name = os.path.basename(program).encode()
            with open(program, "rb") as source:
                data = source.read()
            mode = stat.S_IMODE(os.stat(program).st_mode)
            out.write(b"PLEN" + struct.pack("<IIQ", len(name), mode, len(data)))
            out.write(name)
            out.write(data)
        out.write(struct.pack("<QII", offset, len(programs), 0) + b"PELPAYLD")
    os.chmod(temporary, 0o755)
    os.replace(temporary, output)


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    pack(argv[1], argv[2], argv[3:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
