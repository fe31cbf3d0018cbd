"""A visitor from another machine: a network namespace of the test's own, joined to this
machine by a veth pair with private addresses, removed again afterwards.

    with VisitorNamespace() as ns:      # skips the test where namespaces cannot be made
        ns.run(["curl", ...])           # runs inside the namespace
        ns.host_addr                    # this machine's address as the visitor sees it
"""

from __future__ import annotations

import os
import random
import subprocess

import pytest


def _ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


class VisitorNamespace:
    def __init__(self):
        tag = f"{os.getpid() % 10000}{random.randrange(1000):03d}"
        self.name = f"kvns{tag}"
        self.host_link = f"kvh{tag}"
        self.ns_link = f"kvv{tag}"
        # A /30 of 10.213.0.0/16 of our own: the host side .1, the visitor .2.
        block = random.randrange(16384) * 4
        net = f"10.213.{block // 256}.{block % 256}"
        base = net.rsplit(".", 1)[0]
        last = block % 256
        self.host_addr = f"{base}.{last + 1}"
        self.ns_addr = f"{base}.{last + 2}"

    def __enter__(self) -> "VisitorNamespace":
        if os.geteuid() != 0:
            pytest.skip("network namespaces need root")
        made = _ip("netns", "add", self.name, check=False)
        if made.returncode != 0:
            pytest.skip(f"cannot make a network namespace: {made.stderr.strip()}")
        try:
            _ip("link", "add", self.host_link, "type", "veth", "peer", "name", self.ns_link)
            _ip("link", "set", self.ns_link, "netns", self.name)
            _ip("addr", "add", f"{self.host_addr}/30", "dev", self.host_link)
            _ip("link", "set", self.host_link, "up")
            self.ip("addr", "add", f"{self.ns_addr}/30", "dev", self.ns_link)
            self.ip("link", "set", self.ns_link, "up")
            self.ip("link", "set", "lo", "up")
        except subprocess.CalledProcessError as e:
            self.__exit__(None, None, None)
            pytest.skip(f"cannot join the namespace to this machine: {e.stderr.strip()}")
        return self

    def __exit__(self, *exc) -> None:
        _ip("link", "del", self.host_link, check=False)
        _ip("netns", "del", self.name, check=False)

    def ip(self, *args: str) -> subprocess.CompletedProcess:
        return _ip("-n", self.name, *args)

    def command(self, args: list[str]) -> list[str]:
        """`args` as run inside the namespace."""
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, args: list[str], timeout: float = 60, **kwargs) -> subprocess.CompletedProcess:
        return subprocess.run(self.command(args), capture_output=True, timeout=timeout, **kwargs)
