#!/usr/bin/env python3
"""Builds the model server's release archive stand-in, shaped like the real one.

  pack_archive.py [--zstd PROGRAM] OUTPUT OLLAMA

OUTPUT ends in ".tar.zst" (compressed by the zstd program) or ".tgz". The archive holds
bin/ollama (the given program, mode 0755) and a few libraries under lib/ollama/ with a version
link among them, every name starting with "./" and every folder listed, as a release packed with
`tar -C dist .` is. Owner root, fixed times: the same inputs give the same bytes.
"""

import argparse
import gzip
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile

MTIME = 1735689600  # 2025-01-01

FOLDERS = ["bin", "lib", "lib/ollama", "lib/ollama/cuda_v12"]
LIBRARIES = {
    "lib/ollama/libggml-base.so": 48 * 1024,
    "lib/ollama/libggml-cpu-haswell.so": 24 * 1024,
    "lib/ollama/cuda_v12/libggml-cuda.so": 64 * 1024,
    "lib/ollama/cuda_v12/libcudart.so.12.8.90": 16 * 1024,
}
LINKS = {"lib/ollama/cuda_v12/libcudart.so.12": "libcudart.so.12.8.90"}


def filler(name, size):
    """Bytes that look like a shared library to `file` and do not compress to nothing."""
    data = bytearray(b"\x7fELF\x02\x01\x01\x00")
    block = name.encode()
    while len(data) < size:
        block = hashlib.sha256(block).digest()
        data += block
    return bytes(data[:size])


def member(name, kind, mode, size=0, target=""):
    info = tarfile.TarInfo("./" + name if name else ".")
    info.type = kind
    info.mode = mode
    info.size = size
    info.linkname = target
    info.mtime = MTIME
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    return info


def tar_bytes(program):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        tar.addfile(member("", tarfile.DIRTYPE, 0o755))
        for folder in FOLDERS:
            tar.addfile(member(folder, tarfile.DIRTYPE, 0o755))
        with open(program, "rb") as source:
            data = source.read()
        tar.addfile(member("bin/ollama", tarfile.REGTYPE, 0o755, len(data)), io.BytesIO(data))
        for name, size in LIBRARIES.items():
            tar.addfile(member(name, tarfile.REGTYPE, 0o644, size), io.BytesIO(filler(name, size)))
        for name, target in LINKS.items():
            tar.addfile(member(name, tarfile.SYMTYPE, 0o777, target=target))
    return buffer.getvalue()


def compress(data, output, zstd):
    if output.endswith(".tgz") or output.endswith(".tar.gz"):
        return gzip.compress(data, compresslevel=9, mtime=0)
    if output.endswith(".tar.zst"):
        result = subprocess.run([zstd, "-q", "-19", "-c"], input=data, stdout=subprocess.PIPE,
                                check=True)
        return result.stdout
    raise ValueError(f"{output}: the name must end in .tar.zst or .tgz")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zstd", default=shutil.which("zstd") or "zstd")
    parser.add_argument("output")
    parser.add_argument("ollama")
    args = parser.parse_args(argv[1:])
    data = compress(tar_bytes(args.ollama), args.output, args.zstd)
    temporary = args.output + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.chmod(temporary, 0o644)
    os.replace(temporary, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
