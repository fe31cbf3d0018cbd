"""A visitor from another machine, in a network namespace of the test's own, reaching the
daemon that listens on every interface: nothing without the share key, the link sets the
cookie and leads to the gallery, the cookie opens every route, wrong keys run into the
limit, and a replaced key shuts out the old cookie at once. Visitors on this machine
need no key."""

from __future__ import annotations

import json
import os
import stat
import sys
import time

import pytest

from daemon_support import daemons, fetch, free_port  # noqa: F401
from netns_support import VisitorNamespace

CATALOGUE = '[{"url": "https://cdn.example.com/photo/a.jpg", "name": "a.jpg", "type": "image/jpeg"}]'

# Runs inside the namespace: one request per argument line, the answers as JSON.
CLIENT = r"""
import http.client, json, sys
out = []
for line in sys.argv[2:]:
    req = json.loads(line)
    c = http.client.HTTPConnection(sys.argv[1], timeout=30)
    c.request(req.get("method", "GET"), req["target"], headers=req.get("headers", {}))
    r = c.getresponse()
    body = r.read()
    out.append({"status": r.status, "headers": [[k, v] for k, v in r.getheaders()],
                "body": body.decode("utf-8", "replace")})
    c.close()
print(json.dumps(out))
"""


class Visitor:
    def __init__(self, ns: VisitorNamespace, port: int):
        self.ns = ns
        self.addr = f"{ns.host_addr}:{port}"

    def get(self, *requests: dict) -> list[dict]:
        done = self.ns.run([sys.executable, "-c", CLIENT, self.addr,
                            *[json.dumps(r) for r in requests]])
        assert done.returncode == 0, done.stderr.decode()
        answers = json.loads(done.stdout)
        for a in answers:
            a["h"] = {k.lower(): v for k, v in a["headers"]}
        return answers

    def one(self, target: str, cookie: str | None = None, method: str = "GET") -> dict:
        headers = {"Cookie": cookie} if cookie else {}
        return self.get({"target": target, "headers": headers, "method": method})[0]


@pytest.fixture
def visitor(ws, cos, daemons):
    with VisitorNamespace() as ns:
        port = free_port()
        ws.write_config(cos, listen_addr=f"0.0.0.0:{port}")
        ws.list_json.parent.mkdir(exist_ok=True)
        ws.list_json.write_text(CATALOGUE, encoding="utf-8")
        daemons.serving(port)
        yield Visitor(ns, port), port


def test_the_share_link_lets_a_visitor_from_another_machine_in(ws, visitor):
    v, port = visitor
    key_file = ws.home / ".kel-varda" / "share_key"

    # Without the key: the page that says how to get a link, on every route.
    for target in ("/", "/list.json", "/health", "/photo/a.jpg", "/nothing"):
        a = v.one(target)
        assert a["status"] == 401, (target, a)
        assert a["h"]["content-type"] == "text/html; charset=utf-8"
        assert "kel-varda share" in a["body"]
        assert a["h"]["x-frame-options"] == "DENY"
    # The key was made when first needed, for its owner's eyes only.
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    key = key_file.read_text().strip()
    assert len(key) >= 32

    # The link: 303 to the same address without the key, and the cookie.
    a = v.one(f"/?key={key}")
    assert a["status"] == 303, a
    assert a["h"]["location"] == "/"
    assert a["h"]["set-cookie"] == (f"kv_share={key}; Path=/; Max-Age=31536000; HttpOnly; "
                                    "SameSite=Lax")
    cookie = f"kv_share={key}"

    # With the cookie the gallery works.
    page, catalogue, health = v.get(*[{"target": t, "headers": {"Cookie": cookie}}
                                      for t in ("/", "/list.json", "/health")])
    assert page["status"] == 200 and "<script nonce=" in page["body"]
    assert catalogue["status"] == 200 and json.loads(catalogue["body"])[0]["name"] == "a.jpg"
    assert health["status"] == 200 and json.loads(health["body"])["status"] == "ok"

    # A name someone else pointed at this address is still refused.
    a = v.get({"target": "/", "headers": {"Cookie": cookie, "Host": "attacker.example"}})[0]
    assert a["status"] == 421

    # This machine's own visitors need nothing.
    assert fetch(port, "/list.json").status == 200

    # Replacing the key shuts out the old cookie and link without a restart, as soon as the
    # daemon sees the file change: at once where the system reports changes, within a
    # second where it looks at the file now and then.
    key_file.write_text("f" * 48 + "\n")
    deadline = time.monotonic() + 5
    while (status := v.one("/", cookie)["status"]) == 200 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert status == 401
    assert v.one(f"/?key={key}")["status"] == 401
    assert v.one("/?key=" + "f" * 48)["status"] == 303


def test_wrong_keys_run_into_the_limit(visitor):
    v, _ = visitor
    # 21 guesses, through the link and the cookie alike: however a clock minute's end splits
    # them, one minute sees more than 10.
    guesses = [{"target": f"/?key=guess{i}"} if i % 2 else
               {"target": "/", "headers": {"Cookie": f"kv_share=guess{i}"}} for i in range(21)]
    answers = v.get(*guesses)
    statuses = [a["status"] for a in answers]
    assert statuses[:10] == [401] * 10, statuses
    assert 429 in statuses and set(statuses) == {401, 429}, statuses
    refused = next(a for a in answers if a["status"] == 429)
    assert refused["body"] == "请求过于频繁，请稍后再试\n"


def test_the_link_never_leads_to_another_site(ws, visitor):
    v, _ = visitor
    v.one("/")  # makes the key
    key = (ws.home / ".kel-varda" / "share_key").read_text().strip()
    # A link crafted to name another site where the path goes still lands on this one.
    for target, want in ((f"//evil.example/?key={key}", "/evil.example/"),
                         (f"/%2F/evil.example?key={key}", "/evil.example"),
                         (f"///evil.example/x?key={key}&a=1", "/evil.example/x?a=1")):
        a = v.one(target)
        assert a["status"] == 303, (target, a)
        assert a["h"]["location"] == want, target


def test_a_key_file_others_could_know_is_replaced_not_used(ws, visitor):
    v, _ = visitor
    key_file = ws.home / ".kel-varda" / "share_key"
    log = ws.home / ".kel-varda" / "daemon.log"
    planted = "a" * 48
    elsewhere = ws.dir / "elsewhere"
    elsewhere.write_text(planted + "\n")
    os.chmod(elsewhere, 0o644)
    key_file.symlink_to(elsewhere)

    # The planted key opens nothing; the link is replaced, what it pointed at left alone.
    assert v.one(f"/?key={planted}")["status"] == 401
    assert not key_file.is_symlink()
    assert stat.S_IMODE(os.lstat(key_file).st_mode) == 0o600
    assert key_file.read_text().strip() != planted
    assert elsewhere.read_text() == planted + "\n"
    assert stat.S_IMODE(os.stat(elsewhere).st_mode) == 0o644
    assert f"⚠️  分享密钥文件 {key_file} 是符号链接" in log.read_text(encoding="utf-8")

    # A FIFO in its place holds up no request.
    key_file.unlink()
    os.mkfifo(key_file, 0o600)
    # Where the system reports no file changes the key file is looked at again within a
    # second, so the visitor may have to ask more than once before the FIFO is met.
    deadline = time.monotonic() + 10
    while True:
        assert v.one("/")["status"] == 401
        if stat.S_ISREG(os.lstat(key_file).st_mode) or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert stat.S_ISREG(os.lstat(key_file).st_mode)
    assert "不是普通文件" in log.read_text(encoding="utf-8")
    key = key_file.read_text().strip()
    assert v.one(f"/?key={key}")["status"] == 303
