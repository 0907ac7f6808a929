"""tavrin-token: the tokens it mints from each kind of key file pass the gateway's jwt mode, with
the claims it was given; the ones it is told to make invalid are refused for that reason."""

import asyncio
import base64
import json
import os
import subprocess

import pytest

import authgw
import gateway

TOOL = os.path.join(gateway.BUILD, "tavrin-token")


def mint(*args):
    r = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout.strip(), r.stderr


@pytest.fixture(scope="module")
def jwt_gateway(tmp_path_factory, devserver, keys):
    if not os.path.exists(TOOL):
        pytest.skip("tavrin-token is not built")
    # RejectWith http: the refusal's reason is the log line's, the status tells it was refused.
    p = authgw.start(tmp_path_factory.mktemp("gw"), devserver, authgw.jwt_auth(keys, RejectWith="http"),
                     grpc={"ForwardHeaders": ["User-Agent"]})
    yield p
    p.stop()


def part(token, n):
    """The n-th part of a token, decoded as JSON."""
    text = token.split(".")[n]
    return json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))


# The private key of each kind the gateway takes (tokens.Keys: <kind>.key beside <kind>.pem).
KINDS = [("rsa", "RS256"), ("p256", "ES256"), ("p384", "ES384"), ("ed", "EdDSA"), ("hs", "HS256")]


@pytest.mark.parametrize("kind, alg", KINDS)
def test_a_minted_token_opens_a_connection_as_its_subject(jwt_gateway, keys, kind, alg):
    key = keys.secret if kind == "hs" else keys.private[kind]
    code, token, err = mint("--key", key, "--sub", f"user-{kind}", "--iss", authgw.ISSUER,
                            "--aud", authgw.AUDIENCE)
    assert code == 0, err
    assert part(token, 0) == {"alg": alg, "typ": "JWT", "kid": kind}
    body = part(token, 1)
    assert body["sub"] == f"user-{kind}" and body["iss"] == authgw.ISSUER and body["aud"] == authgw.AUDIENCE
    assert 3590 <= body["exp"] - body["iat"] <= 3610

    async def go():
        ws = await authgw.connect(jwt_gateway.url, {"Authorization": f"Bearer {token}"})
        try:
            return authgw.metadata(await authgw.call(ws, "meta.x"))
        finally:
            await ws.close()
    assert asyncio.run(asyncio.wait_for(go(), gateway.DEADLINE))["x-tavrin-user-id"] == [f"user-{kind}"]


@pytest.mark.parametrize("args, status, reason", [
    (["--ttl", "-60"], 401, "expired"),
    (["--nbf", "600"], 401, "not_yet_valid"),
    (["--aud", "billing"], 401, "wrong_audience"),
    (["--iss", "https://elsewhere.test"], 401, "wrong_issuer"),
    (["--kid", "nobody"], 401, "unknown_key"),
])
def test_tokens_made_invalid_are_refused_for_that_reason(jwt_gateway, keys, args, status, reason):
    base = {"--sub": "alice", "--iss": authgw.ISSUER, "--aud": authgw.AUDIENCE}
    base.update(dict(zip(args[::2], args[1::2])))
    code, token, err = mint("--key", keys.private["p256"], *[w for kv in base.items() for w in kv])
    assert code == 0, err
    before = jwt_gateway.count_lines(lambda l: f"refused: {reason}" in l)
    got, _, _ = authgw.status_of(jwt_gateway, authgw.bearer(token))
    assert got == status
    jwt_gateway.wait_lines(lambda l: f"refused: {reason}" in l, count=before + 1)
    assert token not in jwt_gateway.stderr()


@pytest.mark.parametrize("name, args, status, text", [
    ("a public key", ["--key", "{public}", "--sub", "a"], 1, "not a PEM private key"),
    ("no such file", ["--key", "{missing}", "--sub", "a"], 1, "cannot be read"),
    ("a short secret", ["--key", "{short}", "--sub", "a"], 1, "at least 32 bytes"),
    ("no subject", ["--key", "{private}"], 2, "--sub is required"),
    ("no key", ["--sub", "a"], 2, "--key is required"),
    ("a ttl that is not a number", ["--key", "{private}", "--sub", "a", "--ttl", "soon"], 2, "--ttl"),
    ("an unknown option", ["--key", "{private}", "--sub", "a", "--exp", "1"], 2, "unknown option --exp"),
])
def test_unusable_arguments_say_why(tmp_path, keys, name, args, status, text):
    if not os.path.exists(TOOL):
        pytest.skip("tavrin-token is not built")
    short = tmp_path / "short.secret"
    short.write_text("too short\n")
    paths = {"public": keys.public["p256"], "private": keys.private["p256"],
             "missing": str(tmp_path / "none.key"), "short": str(short)}
    code, out, err = mint(*[a.format(**paths) for a in args])
    assert (code, out) == (status, ""), name
    assert text in err, (name, err)
