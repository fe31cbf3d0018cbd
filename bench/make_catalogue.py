#!/usr/bin/python3
"""Writes a catalogue of N records in the daemon's own layout: make_catalogue.py N PATH.

Records are written one at a time, so a catalogue of a million records needs no more memory
than one record."""
import json
import sys


def main() -> None:
    count, path = int(sys.argv[1]), sys.argv[2]
    base = "https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com/"
    with open(path, "w", encoding="utf-8") as f:
        if count == 0:
            f.write("[]")
            return
        f.write("[\n")
        for i in range(count):
            key = f"photo/2024/{(i % 12) + 1:02d}/img_{i:07d}.jpg"
            record = {
                "url": base + key,
                "name": key.rsplit("/", 1)[1],
                "key": key,
                "type": "image/jpeg",
                "size": 1_000_000 + (i * 7919) % 4_000_000,
                "lastModified": f"2024-{(i % 12) + 1:02d}-{(i % 28) + 1:02d}T12:{i % 60:02d}:00.000Z",
            }
            # The same text json.dumps(records, indent=2) gives, one element at a time.
            text = json.dumps(record, indent=2, ensure_ascii=False).replace("\n", "\n  ")
            f.write("  " + text + (",\n" if i + 1 < count else "\n"))
        f.write("]")


if __name__ == "__main__":
    main()
