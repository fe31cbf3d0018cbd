#!/usr/bin/python3
"""The two sides of bench_attack.sh.

attack HOST PORT CONNS ADDRS RATE SECONDS: a visitor without the share key, inside the
namespace. Keeps CONNS connections open, spread over ADDRS source addresses from 10.214.0.1
on, each sending an unfinished request head at RATE bytes a second (up to 1 MiB), and opens
a new one at once for each the daemon closes. Prints what it managed.

probe PORT SECONDS INTERVAL_MS: the owner on loopback, a fresh connection per /health
request every INTERVAL_MS; prints the latency quantiles in ms and the failures.
"""

import ipaddress
import os
import random
import resource
import selectors
import socket
import sys
import time


def attack(host, port, conns, addrs, rate, seconds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, conns + 1000), hard))
    sel = selectors.DefaultSelector()
    first = int(ipaddress.IPv4Address("10.214.0.1"))
    head = f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nX-Pad: ".encode()
    pad = b"a" * 65536
    live = {}  # socket -> bytes sent
    opened = closed = 0
    n = 0

    def open_one():
        nonlocal opened, n
        s = socket.socket()
        s.setblocking(False)
        s.bind((str(ipaddress.IPv4Address(first + n % addrs)), 0))
        n += 1
        try:
            s.connect((host, port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        live[s] = 0
        sel.register(s, selectors.EVENT_READ)
        opened += 1

    def drop(s):
        nonlocal closed
        sel.unregister(s)
        del live[s]
        s.close()
        closed += 1

    end = time.monotonic() + seconds
    tick = time.monotonic()
    while time.monotonic() < end:
        while len(live) < conns:
            open_one()
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                drop(s)
        now = time.monotonic()
        if now - tick >= 0.25:
            share = int(rate * (now - tick))
            tick = now
            for s in list(live):
                sent = live[s]
                if sent >= 1 << 20:
                    continue
                chunk = (head if sent == 0 else b"") + pad[:share]
                try:
                    live[s] = sent + s.send(chunk)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    drop(s)
    print(f"attack: held {len(live)} at the end, opened {opened}, closed by the daemon {closed}",
          flush=True)


def probe(port, seconds, interval_ms):
    lat, failed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                xff = f"10.{random.randrange(256)}.{random.randrange(256)}.{random.randrange(256)}"
                s.sendall(f"GET /health HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: {xff}\r\n"
                          "Connection: close\r\n\r\n".encode())
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
                if not data.startswith(b"HTTP/1.1 200"):
                    raise OSError(data[:40])
            lat.append((time.monotonic() - t0) * 1000)
        except OSError:
            failed += 1
        time.sleep(max(0, interval_ms / 1000 - (time.monotonic() - t0)))
    lat.sort()
    q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] if lat else float("nan")
    print(f"probe: {len(lat)} answered, {failed} failed or over 2 s; ms p50 {q(0.5):.1f} "
          f"p99 {q(0.99):.1f} max {lat[-1] if lat else float('nan'):.1f}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "attack":
        attack(sys.argv[2], int(sys.argv[3]), *map(int, sys.argv[4:8]))
    else:
        probe(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
