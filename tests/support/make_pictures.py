#!/usr/bin/python3
"""Writes real pictures for a demo bucket: make_pictures.py DIR [COUNT] [PREFIX].

COUNT (default 36) JPEG and PNG files of different sizes and colours under DIR/PREFIX
(default photo/), some in sub-folders, some with Chinese names and spaces. Each file's
modification time is set one hour apart, so the gallery's newest-first order is fixed.
Needs Pillow (Debian python3-pil).
"""

import colorsys
import os
import sys

from PIL import Image, ImageDraw

NAMES = [
    "2024/05/img_{n:03d}.jpg",
    "2024/06/img_{n:03d}.png",
    "旅行/海边 日落 {n}.jpg",
    "img {n} (copy).jpg",
    "2023/家人/合影_{n}.png",
    "scans/scan+{n}.jpeg",
]
SIZES = [(1200, 800), (800, 1200), (1024, 1024), (1600, 900), (640, 960), (900, 600)]


def picture(n: int, size: tuple[int, int]) -> Image.Image:
    w, h = size
    hue = (n * 0.137) % 1.0
    top = tuple(int(c * 255) for c in colorsys.hsv_to_rgb(hue, 0.55, 0.95))
    bottom = tuple(int(c * 255) for c in colorsys.hsv_to_rgb((hue + 0.25) % 1.0, 0.8, 0.45))
    # A vertical gradient made from a 1-pixel column, scaled: fast at any size.
    column = Image.new("RGB", (1, 256))
    for y in range(256):
        t = y / 255
        column.putpixel((0, y), tuple(int(a + (b - a) * t) for a, b in zip(top, bottom)))
    img = column.resize((w, h))
    draw = ImageDraw.Draw(img)
    sun = tuple(int(c * 255) for c in colorsys.hsv_to_rgb((hue + 0.5) % 1.0, 0.6, 1.0))
    r = min(w, h) // 6
    cx, cy = w * (1 + n % 3) // 4, h // 3
    draw.ellipse((cx - r, cy - r, cx + r, cy + r), fill=sun)
    hill = tuple(int(c * 0.6) for c in bottom)
    draw.polygon([(0, h), (0, h * 2 // 3), (w // 3, h // 2), (w * 2 // 3, h * 3 // 4),
                  (w, h * 3 // 5), (w, h)], fill=hill)
    draw.text((w // 20, h // 20), f"#{n}", fill=(255, 255, 255))
    return img


def main() -> int:
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 36
    prefix = sys.argv[3] if len(sys.argv) > 3 else "photo/"
    base_time = 1_714_564_800  # 2024-05-01T12:00:00Z
    for n in range(1, count + 1):
        rel = prefix + NAMES[n % len(NAMES)].format(n=n)
        path = os.path.join(root, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        img = picture(n, SIZES[(n * 5 // 3) % len(SIZES)])
        if path.lower().endswith(".png"):
            img.save(path, "PNG", optimize=False)
        else:
            img.save(path, "JPEG", quality=82)
        stamp = base_time + n * 3600
        os.utime(path, (stamp, stamp))
    return 0


if __name__ == "__main__":
    sys.exit(main())
