#!/usr/bin/env python3
"""Builds a stand-in installer: the installer program followed by the programs it places.

  pack_setup.py OUTPUT STUB PROGRAM...

Layout after the stub's bytes (little-endian), read back by src/setup.c and src/appimage.c:
  per entry: b"PLEN" | u32 name length | u32 mode | u64 size | name | data
  trailer:   u64 offset of the first entry | u32 count | u32 reserved | b"PELPAYLD"

A name is a path relative to the unpacking folder ("usr/share/x.png"). The mode's file type bits
tell what the entry is: none or S_IFREG a file, S_IFDIR a folder (no data), S_IFLNK a symbolic
link whose data is its target. The installers carry plain programs (permission bits only).
"""

import os
import stat
import struct
import sys


def pack_entries(output, stub, entries):
    """Writes STUB followed by entries: (name, mode, data) in the order given."""
    temporary = output + ".tmp"
    with open(temporary, "wb") as out:
        with open(stub, "rb") as source:
            out.write(source.read())
        offset = out.tell()
        for name, mode, data in entries:
            name = name.encode()
            out.write(b"PLEN" + struct.pack("<IIQ", len(name), mode, len(data)))
            out.write(name)
            out.write(data)
        out.write(struct.pack("<QII", offset, len(entries), 0) + b"PELPAYLD")
    os.chmod(temporary, 0o755)
    os.replace(temporary, output)


def program_entry(path, name=None):
    """A file entry with the file's permission bits, named after the file unless told."""
    with open(path, "rb") as source:
        data = source.read()
    return (name or os.path.basename(path), stat.S_IMODE(os.stat(path).st_mode), data)


def pack(output, stub, programs):
    pack_entries(output, stub, [program_entry(program) for program in programs])


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    pack(argv[1], argv[2], argv[3:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
