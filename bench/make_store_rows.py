#!/usr/bin/python3
"""Writes store rows for the catalogue bench/make_catalogue.py N writes, as JSON lines for
kv-store-fill: make_store_rows.py N. One row for every picture; four in five with facts as a
pass finds them in a large library (capture times over ten years, some with an offset, a few
cameras, both orientations), the fifth with a read error."""
import json
import sys

CAMERAS = [("Apple", "iPhone 15 Pro"), ("Canon", "Canon EOS R5"), ("SONY", "ILCE-7M4"),
           ("FUJIFILM", "X-T5"), ("", "")]


def main() -> None:
    count = int(sys.argv[1])
    out = sys.stdout
    for i in range(count):
        key = f"photo/2024/{(i % 12) + 1:02d}/img_{i:07d}.jpg"
        row = {"key": key, "etag": "0123456789abcdef0123456789abcdef",
               "size": 1_000_000 + (i * 7919) % 4_000_000}
        if i % 5 == 4:
            row["error"] = "not a picture"
        else:
            make, model = CAMERAS[i % 5]
            row.update(make=make, model=model, width=3000 if i % 3 == 0 else 4000,
                       height=4000 if i % 3 == 0 else 3000)
            if i % 7 != 0:
                row["taken"] = 1_400_000_000 + (i * 2654435761) % 315_360_000
                if i % 2 == 0:
                    row["offset"] = 480
        out.write(json.dumps(row) + "\n")


if __name__ == "__main__":
    main()
