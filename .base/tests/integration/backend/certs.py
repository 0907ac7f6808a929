"""Test certificates made with the openssl command: two CAs, server and client certificates,
one of them expired."""

import os
import subprocess


def _run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60,
                   stdin=subprocess.DEVNULL)


def _key_and_request(cwd, name, san):
    _run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}",
         "-addext", f"subjectAltName={san}", cwd=cwd)


def make(cwd):
    """Writes <name>.pem and <name>.key into `cwd` for: ca, otherca (CAs); server (localhost,
    127.0.0.1), elsewhere (only api.internal), expired (127.0.0.1, expired in 2020), all
    from ca; client from ca; stranger (a client certificate from otherca)."""
    for ca in ("ca", "otherca"):
        _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2", "-subj", f"/CN=Test {ca}",
             cwd=cwd)
    leaves = [("server", "ca", "DNS:localhost,IP:127.0.0.1"), ("elsewhere", "ca", "DNS:api.internal"),
              ("client", "ca", "DNS:client"), ("stranger", "otherca", "DNS:client")]
    for name, ca, san in leaves:
        _key_and_request(cwd, name, san)
        _run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-days", "2", "-copy_extensions", "copy", "-out", f"{name}.pem",
             cwd=cwd)
    # `openssl x509` cannot date a certificate in the past; `openssl ca` can.
    os.makedirs(os.path.join(cwd, "db"), exist_ok=True)
    open(os.path.join(cwd, "db", "index.txt"), "w").close()
    with open(os.path.join(cwd, "db", "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(cwd, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=c\n[c]\ndatabase=db/index.txt\nserial=db/serial\nnew_certs_dir=db\n"
                "default_md=sha256\npolicy=p\ncopy_extensions=copy\n[p]\ncommonName=supplied\n")
    _key_and_request(cwd, "expired", "DNS:localhost,IP:127.0.0.1")
    _run("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", "expired.csr",
         "-out", "expired.pem", "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-notext",
         cwd=cwd)
    return {name: (os.path.join(cwd, f"{name}.pem"), os.path.join(cwd, f"{name}.key"))
            for name in ("ca", "otherca", "server", "elsewhere", "expired", "client", "stranger")}
