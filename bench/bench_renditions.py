#!/usr/bin/python3
"""Bytes and making time of the gallery's picture renditions, on the demo's photo-like
pictures served by the COS emulator (a process of its own, as in the demo).
    bench/bench_renditions.py [COUNT] [--pictures DIR]     (default: 12 pictures, drawn afresh)
For each form the page asks for (thumbnails <W>x at quality 80, viewer boxes <W>x<H>> at
quality 85, WebP and JPEG) it reports the mean bytes over the camera JPEGs, landscape
(4000x3000, 4032x3024) and portrait (3000x4000) apart, WebP's share of JPEG's bytes, the
original's mean bytes, and the emulator's mean time to make a rendition (first request)
and to send it again (second request, from its cache). Times are wall-clock milliseconds
of one request at a time on loopback.
"""

from __future__ import annotations

import argparse
import http.client
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import quote

from PIL import Image

REPO = Path(__file__).resolve().parent.parent
SUPPORT = REPO / "tests" / "support"
PYTHON = "/usr/bin/python3"
BUCKET = "examplebucket-1250000000"

THUMBNAIL_WIDTHS = (320, 480, 640, 960, 1280)
VIEWER_BOXES = ((1280, 720), (1280, 960), (1920, 1280), (2560, 1920))


def forms():
    for w in THUMBNAIL_WIDTHS:
        for fmt in ("webp", "jpeg"):
            yield f"{w}x", fmt, f"imageMogr2/thumbnail/{w}x/format/{fmt}/quality/80"
    for w, h in VIEWER_BOXES:
        for fmt in ("webp", "jpeg"):
            yield f"{w}x{h}>", fmt, f"imageMogr2/thumbnail/{w}x{h}%3E/format/{fmt}/quality/85"


def fetch(conn: http.client.HTTPConnection, key: str, query: str) -> tuple[bytes, float]:
    start = time.perf_counter()
    conn.request("GET", quote("/" + key) + ("?" + query if query else ""))
    resp = conn.getresponse()
    body = resp.read()
    took = (time.perf_counter() - start) * 1000
    if resp.status != 200:
        raise SystemExit(f"{key}?{query}: {resp.status} {body[:200]!r}")
    return body, took


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("count", nargs="?", type=int, default=12)
    parser.add_argument("--pictures", metavar="DIR", help="pictures already made (photo/...)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kv-renditions-") as tmp:
        pictures = Path(args.pictures) if args.pictures else Path(tmp) / "bucket"
        if not args.pictures:
            subprocess.run([PYTHON, str(SUPPORT / "make_pictures.py"), str(pictures),
                            str(args.count)], check=True)
        keys = sorted(p.relative_to(pictures).as_posix() for p in pictures.rglob("*")
                      if p.suffix.lower() in (".jpg", ".jpeg"))
        sizes = {k: Image.open(pictures / k).size for k in keys}
        groups = {"landscape": [k for k in keys if sizes[k][0] > sizes[k][1]],
                  "portrait": [k for k in keys if sizes[k][0] < sizes[k][1]]}

        emulator = subprocess.Popen(
            [PYTHON, str(SUPPORT / "cos_emulator.py"), "--bucket", BUCKET, "--secret-id", "id",
             "--secret-key", "key", "--pictures", str(pictures)],
            stdout=subprocess.PIPE, text=True)
        try:
            line = emulator.stdout.readline()
            if not line.startswith("PORT "):
                raise SystemExit("the emulator did not start")
            conn = http.client.HTTPConnection("127.0.0.1", int(line.split()[1]), timeout=300)
            print(f"{len(keys)} camera JPEGs: "
                  + ", ".join(f"{len(v)} {g}" for g, v in groups.items())
                  + f"; sizes {sorted(set(sizes.values()))}")
            original = {g: statistics.mean(len(fetch(conn, k, "")[0]) for k in v)
                        for g, v in groups.items() if v}
            print(f"{'form':<12}{'format':<7}" + "".join(f"{g + ' bytes':>17}" for g in original)
                  + f"{'webp/jpeg':>11}{'make ms':>10}{'again ms':>10}")
            print(f"{'original':<12}{'':<7}" + "".join(f"{v:>17,.0f}" for v in original.values()))
            webp_total: dict = {}
            for label, fmt, query in forms():
                made, again, per_group = [], [], {}
                for group, members in groups.items():
                    if not members:
                        continue
                    counts = []
                    for k in members:
                        body, took = fetch(conn, k, query)
                        made.append(took)
                        again.append(fetch(conn, k, query)[1])
                        counts.append(len(body))
                    per_group[group] = statistics.mean(counts)
                # WebP comes first; the JPEG row says what share of its bytes WebP needs.
                total = sum(per_group.values())
                if fmt == "webp":
                    webp_total[label], ratio = total, ""
                else:
                    ratio = f"{webp_total[label] / total:.2f}"
                print(f"{label:<12}{fmt:<7}" + "".join(f"{v:>17,.0f}" for v in per_group.values())
                      + f"{ratio:>11}{statistics.mean(made):>10.0f}{statistics.mean(again):>10.1f}")
            for group in original:
                key = groups[group][0]
                box = fetch(conn, key, "imageMogr2/thumbnail/1280x720%3E/format/jpeg/quality/85")
                print(f"{group} {sizes[key][0]}x{sizes[key][1]} {key}: original "
                      f"{len((pictures / key).read_bytes()):,} bytes, 1280x720> JPEG q85 "
                      f"{len(box[0]):,} bytes ({Image.open(io.BytesIO(box[0])).size})")
            conn.close()
        finally:
            emulator.terminate()
            emulator.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
