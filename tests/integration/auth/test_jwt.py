"""The jwt mode: the token table, where tokens come from, how refusals look, expiry, user ids."""

import json
import re
import socket
import time

import pytest

import authgw
import gateway
import ops
import tokens

LEEWAY = 30


def claims(**changes):
    now = int(time.time())
    out = {"sub": "alice", "iss": authgw.ISSUER, "aud": [authgw.AUDIENCE, "other"], "exp": now + 3600}
    out.update(changes)
    return {k: v for k, v in out.items() if v is not None}


def corrupt_signature(token):
    head, body, sig = token.split(".")
    middle = len(sig) // 2
    return ".".join([head, body, sig[:middle] + ("A" if sig[middle] != "A" else "B") + sig[middle + 1:]])


# (name, token maker, the reason of the refusal or None when it opens)
def table(keys):
    now = int(time.time())
    rsa_text = open(keys.public["rsa"], "rb").read()
    return [
        ("RS256", lambda: keys.token("rsa", claims()), None),
        ("ES256", lambda: keys.token("p256", claims()), None),
        ("ES384", lambda: keys.token("p384", claims()), None),
        ("EdDSA", lambda: keys.token("ed", claims()), None),
        ("HS256", lambda: keys.token("hs", claims()), None),
        ("no kid: the keys of its alg", lambda: keys.token("p384", claims(), kid=False), None),
        ("aud as one text", lambda: keys.token("p256", claims(aud=authgw.AUDIENCE)), None),
        ("ES256 token for the RSA key", lambda: keys.token("p256", claims(), header={"kid": "rsa"}),
         "wrong_alg"),
        ("RS256 named for the EC key", lambda: keys.token("rsa", claims(), header={"kid": "p256"}),
         "wrong_alg"),
        ("alg none", lambda: tokens.b64(json.dumps({"alg": "none", "kid": "p256"}).encode()) + "." +
         tokens.b64(json.dumps(claims()).encode()) + ".", "alg_none"),
        ("HS256 over the RSA public key's text",
         lambda: tokens.hs256(rsa_text, claims(), {"kid": "rsa"}), "wrong_alg"),
        ("HS256 over the RSA key's text, no kid", lambda: tokens.hs256(rsa_text, claims()),
         "bad_signature"),
        ("expired inside the leeway", lambda: keys.token("p256", claims(exp=now - LEEWAY // 3)), None),
        ("expired outside the leeway", lambda: keys.token("p256", claims(exp=now - 3 * LEEWAY)),
         "expired"),
        ("nbf inside the leeway", lambda: keys.token("p256", claims(nbf=now + LEEWAY // 3)), None),
        ("nbf in the future", lambda: keys.token("p256", claims(nbf=now + 3 * LEEWAY)),
         "not_yet_valid"),
        ("wrong issuer", lambda: keys.token("p256", claims(iss="https://evil.test")), "wrong_issuer"),
        ("no issuer", lambda: keys.token("p256", claims(iss=None)), "wrong_issuer"),
        ("wrong audience", lambda: keys.token("p256", claims(aud=["other"])), "wrong_audience"),
        ("no subject", lambda: keys.token("p256", claims(sub=None)), "no_subject"),
        ("empty subject", lambda: keys.token("p256", claims(sub="")), "no_subject"),
        ("bad signature", lambda: corrupt_signature(keys.token("p256", claims())), "bad_signature"),
        ("bad HMAC", lambda: corrupt_signature(keys.token("hs", claims())), "bad_signature"),
        ("bad base64", lambda: keys.token("p256", claims()).replace(".", ".*", 1), "malformed"),
        ("two parts", lambda: ".".join(keys.token("p256", claims()).split(".")[:2]), "malformed"),
        ("64 KiB token", lambda: keys.token("p256", claims(pad="x" * 65536)), "too_large"),
        ("unknown kid", lambda: keys.token("p256", claims(), header={"kid": "nobody"}), "unknown_key"),
        ("exp not a number", lambda: keys.token("p256", claims(exp="tomorrow")), "malformed"),
        ("no exp", lambda: keys.token("p256", claims(exp=None)), "no_expiry"),
        # A name twice: readers that keep the first and those that keep the last disagree.
        ("alg twice in the header",
         lambda: keys.raw("p256", '{"alg":"ES256","kid":"p256","alg":"none"}', json.dumps(claims())),
         "malformed"),
        ("alg twice, one spelt with an escape",
         lambda: keys.raw("hs", '{"alg":"HS256","kid":"hs","\\u0061lg":"HS256"}', json.dumps(claims())),
         "malformed"),
        ("sub twice in the claims",
         lambda: keys.raw("p256", '{"alg":"ES256","kid":"p256"}',
                          json.dumps(claims())[:-1] + ', "sub": "mallory"}'), "malformed"),
        ("exp twice in the claims",
         lambda: keys.raw("p256", '{"alg":"ES256","kid":"p256"}',
                          json.dumps(claims())[:-1] + f', "exp": {now + 10 ** 9}}}'), "malformed"),
        ("the same name in another object is no repeat",
         lambda: keys.raw("p256", '{"alg":"ES256","kid":"p256"}',
                          json.dumps({**claims(), "ext": {"sub": "x", "exp": 1}})), None),
    ]


@pytest.fixture(scope="module")
def jwt_gateway(tmp_path_factory, devserver, keys):
    p = authgw.start(tmp_path_factory.mktemp("gw"), devserver,
                     authgw.jwt_auth(keys, LeewaySeconds=LEEWAY, RejectWith="http"), admin=True)
    yield p
    p.stop()


def test_token_table(jwt_gateway, keys):
    p = jwt_gateway
    before = authgw.refused_counts(p)
    expected, sent = {}, []
    for name, make, reason in table(keys):
        token = make()
        sent.append(token)
        status, headers, body = authgw.status_of(p, authgw.bearer(token))
        if reason is None:
            assert status == 101, name
        else:
            assert (status, body) == (401, "Websocket Error: unauthorized\n"), name
            assert headers["www-authenticate"] == "Bearer", name
            expected[reason] = expected.get(reason, 0) + 1
    after = authgw.refused_counts(p)
    assert {r: after[r] - before.get(r, 0) for r in after if after[r] != before.get(r, 0)} == expected
    # The reason is logged, the token never.
    log = p.stderr()
    assert "refused: bad_signature" in log
    for token in sent:
        signature = token.rsplit(".", 1)[-1]
        if len(signature) >= 16:
            assert signature not in log


def test_a_token_without_expiry_opens_only_when_allowed(tmp_path, devserver, keys):
    p = authgw.start(tmp_path, devserver, authgw.jwt_auth(keys, RequireExpiry=False, RejectWith="http"))
    try:
        assert authgw.status_of(p, authgw.bearer(keys.token("ed", claims(exp=None))))[0] == 101
        # Duplicates stay refused whatever the expiry setting.
        dup = keys.raw("ed", '{"alg":"EdDSA","kid":"ed","kid":"ed"}', json.dumps(claims(exp=None)))
        assert authgw.status_of(p, authgw.bearer(dup))[0] == 401
    finally:
        p.stop()


def test_refusal_lines_are_rate_limited_with_their_count(tmp_path, devserver, keys):
    """A flood of bad tokens logs a line a second per reason, each counting those it stands for."""
    p = authgw.start(tmp_path, devserver, authgw.jwt_auth(keys, RejectWith="http"), admin=True)
    try:
        flood, bad = 300, corrupt_signature(keys.token("p256", claims()))
        began = time.monotonic()
        for _ in range(flood):
            assert authgw.status_of(p, authgw.bearer(bad))[0] == 401
        took = time.monotonic() - began
        # One refusal of another reason in the middle of the flood still gets its line.
        assert authgw.status_of(p)[0] == 401
        p.wait_line("refused: no_token")

        def counted(line):
            if "refused: bad_signature" not in line:
                return 0
            m = re.search(r"\((\d+) such refusals since the last such line\)", line)
            return int(m.group(1)) if m else 1

        def all_counted(_):  # wait_lines holds the lines' lock while it asks
            return sum(counted(l) for l in p.err_lines) >= flood
        p.wait_lines(all_counted, text="lines counting every refusal")
        lines = [l for l in p.stderr().splitlines() if "refused: bad_signature" in l]
        assert sum(counted(l) for l in lines) == flood
        # The first at once, then at most one a second while the flood lasted, and the rest.
        assert len(lines) <= int(took) + 3 and len(lines) < flood, (took, lines)
        assert authgw.refused_counts(p)["bad_signature"] == flood
    finally:
        p.stop()


def test_no_token_is_refused(jwt_gateway):
    assert authgw.status_of(jwt_gateway)[0] == 401
    # A request that is no handshake gets the handshake's refusal, not the token's.
    with socket.create_connection(("127.0.0.1", jwt_gateway.port), timeout=10) as s:
        s.sendall(b"GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n")
        status, _, body = ops.read_reply(s)
    assert (status, body) == (503, "Websocket Error: websocket: not a websocket handshake: "
                                   "'upgrade' token not found in 'Connection' header\n")


@pytest.mark.parametrize("source", ["header", "cookie", "query"])
def test_token_sources(tmp_path, devserver, keys, source):
    p = authgw.start(tmp_path, devserver, authgw.jwt_auth(keys, Cookie="tv_token"))
    try:
        token = keys.token("p256", claims(sub="s-" + source))
        headers, url = {}, p.url
        if source == "header":
            headers["Authorization"] = "Bearer " + token
        elif source == "cookie":
            headers["Cookie"] = "theme=dark; tv_token=" + token
        else:
            url += "?access_token=" + token

        async def go():
            ws = await authgw.connect(url, headers)
            answer = await authgw.call(ws, "meta.x")
            await ws.close()
            return authgw.metadata(answer)

        assert authgw.run(go())["x-tavrin-user-id"] == ["s-" + source]
    finally:
        p.stop()


def test_cookie_is_read_only_when_named(tmp_path, devserver, keys):
    p = authgw.start(tmp_path, devserver, authgw.jwt_auth(keys))
    try:
        token = keys.token("p256", claims())
        assert authgw.run(authgw.closed_with(p.url, {"Cookie": "tv_token=" + token})) == (4401, "unauthorized")
    finally:
        p.stop()


def test_close_rejection_registers_nothing(tmp_path, devserver, keys):
    p = authgw.start(tmp_path, devserver, authgw.jwt_auth(keys), grpc={"ForwardHeaders": ["x-any"]})
    try:
        bad = corrupt_signature(keys.token("p256", claims()))
        assert authgw.run(authgw.closed_with(p.url, {"Authorization": "Bearer " + bad},
                                             send=ops.body("echo.refused", "never"))) == (4401, "unauthorized")
        p.wait_line("refused: bad_signature")

        async def good():
            ws = await authgw.connect(p.url, {"Authorization": "Bearer " + keys.token("ed", claims())})
            answer = await authgw.call(ws, "echo.allowed", "ok")
            await ws.close()
            return answer["body"]["result"]

        assert authgw.run(good()) == "ok"
        # Only the allowed client was ever connected.
        assert len(p.wait_line("Client have been connected")) == 1
        p.wait_line("Client have been disconnected")
        assert p.stderr().count("Client have been connected") == 1
        # The backend saw the allowed client's call, and none of the refused one's.
        devserver.wait_line("exec echo.allowed ")
        assert "echo.refused" not in devserver.stderr()
    finally:
        p.stop()


def test_user_id_reaches_the_backend_and_a_forged_one_is_dropped(tmp_path, devserver, keys):
    p = authgw.start(tmp_path, devserver, authgw.jwt_auth(keys),
                     grpc={"ForwardHeaders": ["X-Tavrin-User-Id", "x-other"]})
    try:
        async def go():
            ws = await authgw.connect(p.url, {"Authorization": "Bearer " + keys.token("rsa", claims(sub="u-42")),
                                              "X-Tavrin-User-Id": "mallory", "X-Other": "kept"})
            answers = [authgw.metadata(await authgw.call(ws, "meta.x", id=i)) for i in range(2)]
            await ws.close()
            return answers

        for meta in authgw.run(go()):
            assert meta["x-tavrin-user-id"] == ["u-42"]
            assert meta["x-other"] == ["kept"]
    finally:
        p.stop()


def test_no_auth_sends_no_user_id(tmp_path, devserver):
    p = authgw.start(tmp_path, devserver, grpc={"ForwardHeaders": ["x-tavrin-user-id"]})
    try:
        async def go():
            ws = await authgw.connect(p.url, {"X-Tavrin-User-Id": "mallory"})
            answer = await authgw.call(ws, "meta.x")
            await ws.close()
            return authgw.metadata(answer)

        assert "x-tavrin-user-id" not in authgw.run(go())
    finally:
        p.stop()


def test_expiry_closes_a_live_connection_after_its_answers(tmp_path, devserver, keys):
    p = authgw.start(tmp_path, devserver, authgw.jwt_auth(keys))
    try:
        async def go():
            token = keys.token("hs", claims(exp=int(time.time()) + 3))
            ws = await authgw.connect(p.url, {"Authorization": "Bearer " + token})
            # A call still in flight when the token runs out is answered first.
            await ws.send('{"protocol":"jsonrpc","id":7,"body":{"method":"delay.4000","params":["late"]}}')
            answer = json.loads(await ws.recv())
            try:
                await ws.recv()
            except authgw.websockets.ConnectionClosed as e:
                return answer, e.code, e.reason
            return answer, None, None

        answer, code, reason = authgw.run(go())
        assert answer["body"] == {"result": "late"}
        assert (code, reason) == (4401, "token expired")
    finally:
        p.stop()


def bad_key_cases(tmp_path, keys):
    def write(name, content):
        path = str(tmp_path / name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    p521 = str(tmp_path / "p521.pem")
    tokens._run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521", "-out", p521 + ".key")
    tokens._run("pkey", "-in", p521 + ".key", "-pubout", "-out", p521)
    return [
        ("missing", str(tmp_path / "none.pem"), "cannot be read"),
        # The error says how to make the public key the gateway wants.
        ("a private key", keys.private["p256"],
         "not a PEM public key; it holds a private key: give the gateway its public one, made with: "
         f"openssl pkey -in {keys.private['p256']} -pubout -out {keys.private['p256'][:-len('.key')]}.pub"),
        ("not PEM", write("junk.pem", b"hello"), "not a PEM public key"),
        ("short secret", write("short.secret", b"too short\n"), "at least 32 bytes"),
        ("P-521", p521, "curve other than P-256 or P-384"),
        ("two keys, one id", write("p256.secret", tokens.SECRET), "a second key with the id"),
    ]


def test_a_bad_key_file_fails_the_start_and_the_check(tmp_path, devserver, keys):
    for name, path, text in bad_key_cases(tmp_path, keys):
        auth = {"Mode": "jwt", "JwtKeyFiles": [keys.public["p256"], path]}
        work = tmp_path / name.replace(" ", "_")
        work.mkdir()
        cfg = gateway.gateway_config(gateway.free_port(), devserver.port)
        cfg["auth"] = auth
        code, err = authgw.check(str(work), cfg)
        assert code == 1 and text in err, (name, err)
        assert ("private key" in err) == (name == "a private key"), (name, err)
        p = gateway.start_gateway(str(work), None, wait=False)
        try:
            assert p.wait() == 1, name
            assert text in p.stderr(), name
        finally:
            p.stop()


@pytest.mark.parametrize("auth, text", [
    ({"Mode": "token"}, "auth.Mode"),
    ({"Mode": "jwt"}, "auth.JwtKeyFiles"),
    ({"Mode": "backend"}, "auth.Method"),
    ({"Mode": "backend", "Method": "auth.connect", "TimeoutMs": 60001}, "auth.TimeoutMs"),
    ({"RejectWith": "silence"}, "auth.RejectWith"),
])
def test_settings_are_checked(tmp_path, devserver, auth, text):
    cfg = gateway.gateway_config(gateway.free_port(), devserver.port)
    cfg["auth"] = auth
    code, err = authgw.check(str(tmp_path), cfg)
    assert code == 1 and text in err
