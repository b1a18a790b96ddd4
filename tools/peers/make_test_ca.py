#!/usr/bin/env python3
"""Makes a throw-away certificate authority and server certificates for the loopback peers.

Writes into FOLDER:
  cacert.pem          the test CA; what the program gets as data/cacert.pem
  ca.key              its key
  server.pem/.key     certificate for localhost and 127.0.0.1 (and ::1), signed by the CA
  wronghost.pem/.key  certificate signed by the CA for another host name only
  other-ca.pem        an unrelated CA, for tests where verification must fail

Uses the openssl command with argument lists (no shell). EC P-256 keys keep it fast.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

DAYS = "3650"


def _openssl(*args):
    result = subprocess.run(["openssl", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")


def _make_key(path):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    os.chmod(path, 0o600)


def _make_ca(folder, stem, subject):
    key = os.path.join(folder, stem + ".key")
    cert = os.path.join(folder, stem + ".pem")
    _make_key(key)
    _openssl("req", "-new", "-x509", "-key", key, "-out", cert, "-days", DAYS, "-sha256",
             "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-addext", "subjectKeyIdentifier=hash")
    return key, cert


def _make_leaf(folder, stem, common_name, alt_names, ca_key, ca_cert):
    key = os.path.join(folder, stem + ".key")
    cert = os.path.join(folder, stem + ".pem")
    _make_key(key)
    with tempfile.TemporaryDirectory(dir=folder) as work:
        request = os.path.join(work, "request.csr")
        extensions = os.path.join(work, "extensions.cnf")
        serial = os.path.join(work, "serial")
        with open(extensions, "w", encoding="ascii") as out:
            out.write("[leaf]\n"
                      "basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n"
                      "authorityKeyIdentifier=keyid\n"
                      f"subjectAltName={alt_names}\n")
        _openssl("req", "-new", "-key", key, "-out", request, "-subj", f"/CN={common_name}")
        _openssl("x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key,
                 "-CAserial", serial, "-CAcreateserial", "-out", cert, "-days", DAYS,
                 "-sha256", "-extfile", extensions, "-extensions", "leaf")
    return key, cert


FILES = ("cacert.pem", "ca.key", "server.pem", "server.key", "wronghost.pem", "wronghost.key",
         "other-ca.pem")


def make_test_ca(folder, reuse_from=None):
    """Creates the files above in folder (created when missing); returns their paths.

    reuse_from (default $PELORIN_PEERS_TLS_CACHE): a folder holding the same files from an earlier
    call, copied instead of made afresh; when it holds none yet, they are made there first. A test
    run that starts many servers then makes one CA, which also keeps every certificate of the run
    well inside its validity."""
    reuse_from = reuse_from or os.environ.get("PELORIN_PEERS_TLS_CACHE")
    if reuse_from and os.path.abspath(reuse_from) != os.path.abspath(folder):
        if not all(os.path.isfile(os.path.join(reuse_from, name)) for name in FILES):
            make_test_ca(reuse_from, reuse_from)
        os.makedirs(folder, exist_ok=True)
        for name in FILES:
            shutil.copyfile(os.path.join(reuse_from, name), os.path.join(folder, name))
            if name.endswith(".key"):
                os.chmod(os.path.join(folder, name), 0o600)
        return _paths(folder)
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_cert = _make_ca(folder, "ca", "/CN=Pelorin Test CA")
    cacert = os.path.join(folder, "cacert.pem")
    os.replace(ca_cert, cacert)
    server_key, server_cert = _make_leaf(folder, "server", "localhost",
                                         "DNS:localhost,IP:127.0.0.1,IP:::1", ca_key, cacert)
    wrong_key, wrong_cert = _make_leaf(folder, "wronghost", "wrong.invalid",
                                       "DNS:wrong.invalid", ca_key, cacert)
    other_key, _ = _make_ca(folder, "other-ca", "/CN=Unrelated Test CA")
    os.remove(other_key)
    return _paths(folder)


def _paths(folder):
    def path(name):
        return os.path.join(folder, name)
    return {
        "cacert": path("cacert.pem"),
        "ca_key": path("ca.key"),
        "server_cert": path("server.pem"),
        "server_key": path("server.key"),
        "wronghost_cert": path("wronghost.pem"),
        "wronghost_key": path("wronghost.key"),
        "other_ca": path("other-ca.pem"),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder")
    args = parser.parse_args()
    try:
        paths = make_test_ca(args.folder)
    except (RuntimeError, OSError) as err:
        print(err, file=sys.stderr)
        return 1
    for name, path in paths.items():
        print(f"{name}={path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
