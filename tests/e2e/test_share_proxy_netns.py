"""A reverse proxy on this machine, the setup allowed_hosts is for: every visitor reaches
the daemon from loopback, with the proxy's public name as Host. A visitor from another
machine (a network namespace of the test's own) needs the share key through the proxy
exactly as without it; this machine's own visits by a loopback name still need nothing."""

from __future__ import annotations

import json
import shutil
import subprocess

import pytest

from daemon_support import daemons, fetch, free_port, wait_until  # noqa: F401
from netns_support import VisitorNamespace
from test_share_netns import CATALOGUE, Visitor

PUBLIC_NAME = "photos.example.lan"

NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi;
  scgi_temp_path {root}/scgi;
  server {{
    listen {listen};
    location / {{
      proxy_pass http://127.0.0.1:{upstream};
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $remote_addr;
    }}
  }}
}}
"""


@pytest.fixture
def proxied(ws, cos, daemons, tmp_path):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not shutil.which(nginx):
        pytest.skip("needs nginx")
    with VisitorNamespace() as ns:
        port, proxy_port = free_port(), free_port()
        ws.write_config(cos, listen_addr=f"0.0.0.0:{port}")
        with ws.config.open("a", encoding="utf-8") as f:
            f.write(f'allowed_hosts = ["{PUBLIC_NAME}"]\n')
        ws.list_json.parent.mkdir(exist_ok=True)
        ws.list_json.write_text(CATALOGUE, encoding="utf-8")
        daemons.serving(port)

        root = tmp_path / "nginx"
        root.mkdir()
        conf = root / "nginx.conf"
        conf.write_text(NGINX_CONF.format(root=root, listen=f"{ns.host_addr}:{proxy_port}",
                                          upstream=port))
        proxy = subprocess.Popen([nginx, "-p", str(root), "-c", str(conf)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            def up() -> bool:
                if proxy.poll() is not None:
                    raise AssertionError(f"nginx ended: {proxy.stderr.read().decode()}")
                return ns.run(["/usr/bin/python3", "-c",
                               "import socket,sys; socket.create_connection((sys.argv[1], "
                               "int(sys.argv[2])), 1)", ns.host_addr, str(proxy_port)],
                              timeout=10).returncode == 0
            wait_until(up, "nginx listening")
            yield ns, port, proxy_port
        finally:
            proxy.terminate()
            try:
                proxy.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proxy.kill()
                proxy.wait(timeout=10)


def test_a_visitor_through_a_local_proxy_needs_the_key(ws, proxied):
    ns, port, proxy_port = proxied
    through = Visitor(ns, proxy_port)
    direct = Visitor(ns, port)
    public = {"Host": PUBLIC_NAME}

    # Through the proxy as directly: nothing without the key.
    for v in (through, direct):
        for target in ("/", "/list.json", "/health"):
            a = v.get({"target": target, "headers": public if v is through else {}})[0]
            assert a["status"] == 401, (v.addr, target, a["status"], a["body"][:200])
            assert "kel-varda share" in a["body"]

    key = (ws.home / ".kel-varda" / "share_key").read_text().strip()
    # The link works through the proxy: the key goes into the cookie, the address stays
    # on the proxy's site.
    a = through.get({"target": f"/?key={key}", "headers": public})[0]
    assert a["status"] == 303, a
    assert a["h"]["location"].endswith("/") and "key=" not in a["h"]["location"]
    assert a["h"]["set-cookie"].startswith(f"kv_share={key};")
    catalogue = through.get({"target": "/list.json",
                             "headers": {**public, "Cookie": f"kv_share={key}"}})[0]
    assert catalogue["status"] == 200
    assert json.loads(catalogue["body"])[0]["name"] == "a.jpg"

    # This machine's own visit by a loopback name needs nothing.
    assert fetch(port, "/list.json").status == 200
