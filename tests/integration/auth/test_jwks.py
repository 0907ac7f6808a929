"""Keys from a JWKS document: fetched at start, rotated on the period and on an unknown kid, the
last good set kept through a bad document, and the start refused when the document cannot be had."""

import json
import os
import sys
import time

import pytest

import authgw
import gateway

pytest.importorskip("cryptography")
import jwksserver  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "backend"))


def claims(**changes):
    out = {"sub": "alice", "iss": authgw.ISSUER, "aud": authgw.AUDIENCE, "exp": int(time.time()) + 3600}
    out.update(changes)
    return out


def jwks_auth(url, **extra):
    return {"Mode": "jwt", "JwksUrl": url, "JwtIssuer": authgw.ISSUER, "JwtAudience": authgw.AUDIENCE,
            "RejectWith": "http", **extra}


def status(p, keys, kind, kid):
    return authgw.status_of(p, authgw.bearer(keys.token(kind, claims(), header={"kid": kid})))[0]


def refresh_failures(p):
    return authgw.metric(p, "tavrin_auth_jwks_refresh_failures_total")


@pytest.fixture
def jwks(keys):
    server = jwksserver.Server()
    server.serve(jwksserver.jwk(keys.public["rsa"], "k-rsa"), jwksserver.jwk(keys.public["p256"], "k-p256"),
                 jwksserver.jwk(keys.public["ed"], "k-ed"))
    yield server
    server.stop()


def test_every_key_type_and_its_pinned_alg(tmp_path, devserver, keys, jwks):
    jwks.serve(jwksserver.jwk(keys.public["rsa"], "k-rsa"), jwksserver.jwk(keys.public["p256"], "k-p256"),
               jwksserver.jwk(keys.public["p384"], "k-p384", alg="ES384", use="sig"),
               jwksserver.jwk(keys.public["ed"], "k-ed"),
               # Published for another algorithm, or for encryption: left out.
               jwksserver.jwk(keys.public["rsa"], "k-ps", alg="PS256"),
               jwksserver.jwk(keys.public["p256"], "k-enc", use="enc"),
               {"kty": "oct", "kid": "k-oct", "k": "c2VjcmV0"})
    p = authgw.start(tmp_path, devserver, jwks_auth(jwks.url), admin=True)
    try:
        p.wait_line(f"auth.JwksUrl: {jwks.url}: 4 keys")
        for kind, kid, want in [("rsa", "k-rsa", 101), ("p256", "k-p256", 101), ("p384", "k-p384", 101),
                                ("ed", "k-ed", 101), ("p256", "k-rsa", 401), ("rsa", "k-ps", 401),
                                ("p256", "k-enc", 401)]:
            assert status(p, keys, kind, kid) == want, (kind, kid)
        counts = authgw.refused_counts(p)
        assert counts["wrong_alg"] == 1 and counts["unknown_key"] == 2
    finally:
        p.stop()


def test_rotation_on_the_period_and_a_bad_document_keeps_the_last_good_set(tmp_path, devserver, keys, jwks):
    p = authgw.start(tmp_path, devserver, jwks_auth(jwks.url, JwksRefreshSeconds=1), admin=True)
    try:
        assert status(p, keys, "p256", "k-p256") == 101
        # A bad document, fetched twice: logged once, counted each time, the keys kept.
        seen = jwks.count()
        jwks.document = "{not json"
        jwks.wait_fetches(seen + 2)
        p.wait_line("the keys fetched before stay in use")
        assert status(p, keys, "p256", "k-p256") == 101
        jwks.serve({"kty": "EC", "crv": "P-256", "x": "AAAA", "y": "AAAA"})  # no kid
        jwks.wait_fetches(jwks.count() + 2)
        assert refresh_failures(p) >= 3
        err = p.stderr()
        assert err.count("the keys fetched before stay in use") == 1, err
        assert "not a JSON object" in err
        # Rotated: the old key gone, a new one in.
        jwks.serve(jwksserver.jwk(keys.public["p384"], "k-new"))
        p.wait_line(f"auth.JwksUrl: {jwks.url}: 1 keys")
        assert status(p, keys, "p384", "k-new") == 101
        assert status(p, keys, "p256", "k-p256") == 401
        assert authgw.refused_counts(p)["unknown_key"] == 1
    finally:
        p.stop()


def test_an_unknown_kid_fetches_at_once_but_at_most_every_ten_seconds(tmp_path, devserver, keys, jwks):
    p = authgw.start(tmp_path, devserver, jwks_auth(jwks.url), admin=True)
    try:
        assert jwks.count() == 1
        jwks.serve(jwksserver.jwk(keys.public["p256"], "k-p256"), jwksserver.jwk(keys.public["p384"], "k-new"))
        # Refused (the keys are not there yet) and asks for a fetch, which comes once the ten
        # seconds since the start's are over; more unknown kids meanwhile ask for no more.
        for _ in range(20):
            assert status(p, keys, "p384", "k-new") == 401
        p.wait_line(f"auth.JwksUrl: {jwks.url}: 2 keys", deadline=gateway.DEADLINE)
        assert jwks.count() == 2
        assert status(p, keys, "p384", "k-new") == 101
        # Another unknown kid right after: refused, and the next fetch waits its ten seconds.
        assert status(p, keys, "p384", "k-other") == 401
        assert jwks.count() == 2
    finally:
        p.stop()


def test_a_document_that_cannot_be_had_stops_the_start(tmp_path, devserver, keys, jwks):
    nothing = f"http://127.0.0.1:{gateway.free_port()}/jwks.json"
    cases = [
        ("nothing listens", nothing, None, "auth.JwksUrl: " + nothing + ": "),
        ("no kid", jwks.url, json.dumps({"keys": [{"kty": "OKP", "crv": "Ed25519", "x": "AAAA"}]}),
         "keys[0]: no kid"),
        ("a kid twice", jwks.url, json.dumps({"keys": [jwksserver.jwk(keys.public["ed"], "a"),
                                                       jwksserver.jwk(keys.public["p256"], "a")]}),
         "a second key with the kid \"a\""),
        ("a point off its curve", jwks.url,
         json.dumps({"keys": [{**jwksserver.jwk(keys.public["p256"], "a"), "y": jwksserver.jwk(
             keys.public["p256"], "a")["x"]}]}), "not a point of P-256"),
        ("no usable key", jwks.url, json.dumps({"keys": [{"kty": "oct", "kid": "s", "k": "AAAA"}]}),
         "no RSA, EC (P-256, P-384) or Ed25519 signing key"),
        ("not found", jwks.url.replace("jwks.json", "other.json"), None, "answered 404"),
        ("clear text elsewhere", "http://192.0.2.1/jwks.json", None, "http:// only to this machine"),
        ("not a URL", "ftp://127.0.0.1/jwks.json", None, "is not an https:// URL"),
    ]
    for name, url, document, text in cases:
        if document is not None:
            jwks.document = document
        work = tmp_path / name.replace(" ", "_")
        work.mkdir()
        cfg = gateway.gateway_config(gateway.free_port(), devserver.port)
        cfg["auth"] = jwks_auth(url)
        code, err = authgw.check(str(work), cfg)
        assert code == 1 and text in err, (name, err)
        p = gateway.start_gateway(str(work), None, wait=False)
        try:
            assert p.wait() == 1, name
            assert text in p.stderr(), (name, p.stderr())
        finally:
            p.stop()


def test_https_with_the_ca_file_and_not_without(tmp_path, devserver, keys):
    import certs
    import fleet
    if fleet.openssl() is None:
        pytest.skip("no openssl command to make the test certificates")
    pki = certs.make(str(tmp_path))
    server = jwksserver.Server(certfile=pki["server"][0], keyfile=pki["server"][1])
    server.serve(jwksserver.jwk(keys.public["ed"], "k-ed"))
    try:
        p = authgw.start(tmp_path, devserver, jwks_auth(server.url, JwksCaFile=pki["ca"][0]))
        try:
            assert status(p, keys, "ed", "k-ed") == 101
        finally:
            p.stop()
        for name, extra in [("system store", {}), ("another CA", {"JwksCaFile": pki["otherca"][0]})]:
            work = tmp_path / name.replace(" ", "_")
            work.mkdir()
            cfg = gateway.gateway_config(gateway.free_port(), devserver.port)
            cfg["auth"] = jwks_auth(server.url, **extra)
            code, err = authgw.check(str(work), cfg)
            assert code == 1 and "certificate verify failed" in err, (name, err)
    finally:
        server.stop()
