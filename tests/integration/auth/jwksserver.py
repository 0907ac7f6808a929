"""A JWKS document served on loopback for the gateway to fetch, and the keys of tokens.py as JWKs."""

import base64
import http.server
import json
import ssl
import threading

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _int(n):
    return _b64(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def jwk(public_pem_path, kid, **extra):
    """The JWK of a PEM public key file, with this kid (and any extra members)."""
    with open(public_pem_path, "rb") as f:
        key = serialization.load_pem_public_key(f.read())
    if isinstance(key, rsa.RSAPublicKey):
        numbers = key.public_numbers()
        out = {"kty": "RSA", "n": _int(numbers.n), "e": _int(numbers.e)}
    elif isinstance(key, ec.EllipticCurvePublicKey):
        width = (key.curve.key_size + 7) // 8
        numbers = key.public_numbers()
        out = {"kty": "EC", "crv": {256: "P-256", 384: "P-384"}[key.curve.key_size],
               "x": _b64(numbers.x.to_bytes(width, "big")), "y": _b64(numbers.y.to_bytes(width, "big"))}
    elif isinstance(key, ed25519.Ed25519PublicKey):
        raw = key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        out = {"kty": "OKP", "crv": "Ed25519", "x": _b64(raw)}
    else:
        raise ValueError("no JWK for this key")
    out["kid"] = kid
    out.update(extra)
    return out


class Server:
    """Serves `document` (text) at /jwks.json; counts the fetches and lets a test wait for one."""

    def __init__(self, document="", certfile=None, keyfile=None):
        self.document = document
        self.fetches = 0
        self._cond = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with outer._cond:
                    body = outer.document.encode()
                    outer.fetches += 1
                    outer._cond.notify_all()
                if self.path != "/jwks.json":
                    self.send_response(404)
                    body = b"not here"
                else:
                    self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        scheme = "http"
        if certfile:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certfile, keyfile)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}/jwks.json"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def serve(self, *keys):
        """Serves a document of these JWKs from now on."""
        with self._cond:
            self.document = json.dumps({"keys": list(keys)})

    def count(self):
        with self._cond:
            return self.fetches

    def wait_fetches(self, count, deadline=30.0):
        with self._cond:
            if not self._cond.wait_for(lambda: self.fetches >= count, deadline):
                raise TimeoutError(f"{self.fetches} fetches, not {count}")

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
