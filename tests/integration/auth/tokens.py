"""Keys made with the openssl command and tokens signed with them, for the gateway's jwt mode."""

import base64
import hashlib
import hmac
import json
import os
import subprocess
import time

OPENSSL = "openssl"

# Algorithm, genpkey options, digest for `openssl dgst` (None: Ed25519 signs the message itself).
KINDS = {
    "rsa": ("RS256", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"], "-sha256"),
    "p256": ("ES256", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"], "-sha256"),
    "p384": ("ES384", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"], "-sha384"),
    "ed": ("EdDSA", ["-algorithm", "ED25519"], None),
}
SECRET = b"0123456789abcdef0123456789abcdef-test-secret"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _run(*args, data=None):
    return subprocess.run([OPENSSL, *args], input=data, capture_output=True, check=True).stdout


class Keys:
    """A private key per kind in `folder`, its public key as <kind>.pem, and hs.secret."""

    def __init__(self, folder):
        self.folder = folder
        self.private, self.public = {}, {}
        for kind, (_, opts, _) in KINDS.items():
            private = os.path.join(folder, kind + ".key")
            _run("genpkey", *opts, "-out", private)
            public = os.path.join(folder, kind + ".pem")
            _run("pkey", "-in", private, "-pubout", "-out", public)
            self.private[kind], self.public[kind] = private, public
        self.secret = os.path.join(folder, "hs.secret")
        with open(self.secret, "wb") as f:
            f.write(SECRET + b"\n")

    def files(self):
        return [*self.public.values(), self.secret]

    def sign(self, kind, data):
        """The JWS signature of `data` by the key of `kind` ("hs" for the secret)."""
        if kind == "hs":
            return hmac.new(SECRET, data, hashlib.sha256).digest()
        alg, _, digest = KINDS[kind]
        path = os.path.join(self.folder, "input")
        with open(path, "wb") as f:
            f.write(data)
        if digest is None:
            return _run("pkeyutl", "-sign", "-inkey", self.private[kind], "-rawin", "-in", path)
        sig = _run("dgst", digest, "-sign", self.private[kind], path)
        return der_to_raw(sig, 32 if alg == "ES256" else 48) if alg.startswith("ES") else sig

    def token(self, kind="p256", claims=None, header=None, kid=True, alg=None):
        """A signed token; claims default to a subject valid for an hour."""
        now = int(time.time())
        body = {"sub": "alice", "exp": now + 3600} if claims is None else claims
        head = {"alg": alg or ("HS256" if kind == "hs" else KINDS[kind][0]), "typ": "JWT"}
        if kid:
            head["kid"] = kind
        head.update(header or {})
        signing = (b64(json.dumps(head).encode()) + "." + b64(json.dumps(body).encode())).encode()
        return signing.decode() + "." + b64(self.sign(kind, signing))

    def raw(self, kind, head, body):
        """A token signed over these header and claims texts as written (a name may repeat)."""
        signing = (b64(head.encode()) + "." + b64(body.encode())).encode()
        return signing.decode() + "." + b64(self.sign(kind, signing))


def der_to_raw(der, width):
    """An ECDSA signature in DER as JWS writes it: r and s, each `width` bytes."""
    assert der[0] == 0x30
    i = 2 if der[1] < 0x80 else 2 + (der[1] & 0x7F)
    out = b""
    for _ in range(2):
        assert der[i] == 0x02
        n = der[i + 1]
        out += der[i + 2:i + 2 + n].lstrip(b"\0").rjust(width, b"\0")
        i += 2 + n
    return out


def hs256(secret, claims, header=None):
    """An HS256 token with any secret (the key-confusion attack uses a public key's text)."""
    head = {"alg": "HS256", "typ": "JWT", **(header or {})}
    signing = (b64(json.dumps(head).encode()) + "." + b64(json.dumps(claims).encode())).encode()
    return signing.decode() + "." + b64(hmac.new(secret, signing, hashlib.sha256).digest())
