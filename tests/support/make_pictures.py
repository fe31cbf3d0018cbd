#!/usr/bin/python3
"""Writes real pictures for a demo bucket: make_pictures.py DIR [COUNT] [PREFIX] [options].

COUNT (default 36) pictures under DIR/PREFIX (default photo/), some in sub-folders, some with
Chinese names and spaces, drawn like photographs at camera sizes (4000x3000 and 3000x4000,
the phone's 4032x3024 both ways, PNG at 1600x1200 both ways): scenery with clouds, ridges,
fields, houses with windows and shop signs, trees, a fence, power lines and grass, small
print at full sharpness, texture at many scales, a wandering tint and sensor grain. Detail
at every scale gives camera-sized files and thumbnails and renditions of the sizes photos
give, so byte counts measured on them mean something. Every picture is the same for the
same number and size (all noise comes from a seeded generator).
Each file's modification time is set one hour apart from 2024-05-01T13:00:00Z on, so the
gallery's newest-first order by upload is fixed; the capture dates inside are years earlier.

JPEG pictures carry the metadata cameras write: capture date and time (DateTimeOriginal and
DateTimeDigitized, most with OffsetTimeOriginal), Make and Model of three cameras,
Orientation, and GPS position for the phone's. The PNG pictures carry no metadata at all, and
one scanned JPEG holds only DateTimeDigitized.

Options:
  --small          pictures a tenth of the size each way (400x300, 402x302), for tests
  --mixed          the whole variety of a phone's camera roll: the travel pictures as HEIC
                   (heif-enc from the JPEG, metadata included), and portrait pictures stored
                   landscape with Orientation 6 or 8 as cameras store them
  --manifest PATH  writes what each picture should yield, as JSON: key -> {taken, offset,
                   width, height (as displayed), camera, has_gps, latitude, longitude, format,
                   orientation}
  --jobs N         pictures drawn at the same time (default: up to 6)

What heif-enc (libheif 1.15) does with a JPEG's metadata: it copies the EXIF block unchanged,
Orientation included, into the HEIC file's Exif item, and encodes the pixels as stored, writing
no rotation (irot) or mirror (imir) property. A HEIC made from a sideways JPEG is therefore
stored sideways and says so only in its EXIF Orientation; its displayed size in the manifest
applies that tag, as EXIF readers and the gallery (whose bucket converts HEIC to JPEG with the
EXIF kept) do.

Needs Pillow (Debian python3-pil); --mixed also needs heif-enc (libheif-examples).
"""

from __future__ import annotations

import argparse
import colorsys
import dataclasses
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageOps

NAMES = [
    "2024/05/img_{n:03d}.jpg",
    "2024/06/img_{n:03d}.png",
    "旅行/海边 日落 {n}.jpg",
    "img {n} (copy).jpg",
    "2023/家人/合影_{n}.png",
    "scans/scan+{n}.jpeg",
]
TRAVEL = 2  # the NAMES entry whose pictures a phone took abroad
COPIES = 3  # edited copies: their IFD0 DateTime is the later edit, not the capture
SCANS = 5
ONLY_DIGITIZED = 5  # the one scan that knows only when it was digitized

BASE_UPLOAD = 1_714_564_800  # 2024-05-01T12:00:00Z


@dataclasses.dataclass(frozen=True)
class Camera:
    make: str
    model: str
    size: tuple[int, int]  # landscape, as the sensor records
    writes_offset: bool
    writes_gps: bool

    @property
    def name(self) -> str:
        # The camera line a reader shows: makers that repeat their name in the model say it once.
        if self.model.lower().startswith(self.make.lower()):
            return self.model
        return f"{self.make} {self.model}"


CAMERAS = [
    Camera("Canon", "Canon EOS R5", (4000, 3000), True, False),
    Camera("SONY", "ILCE-7M3", (4000, 3000), False, False),
    Camera("Apple", "iPhone 13 Pro", (4032, 3024), True, True),
]
PHONE = CAMERAS[2]
PNG_SIZE = (1600, 1200)
PLACES = {  # offset -> (latitude, longitude) of a place with that offset
    "+08:00": (31.230416, 121.473701),
    "+09:00": (35.658581, 139.745438),
    "-07:00": (37.808673, -122.409821),
}


@dataclasses.dataclass
class Plan:
    """One picture: what to draw, how to store it and what its metadata says."""

    n: int
    key: str
    fmt: str  # "jpeg", "png", "heic"
    displayed: tuple[int, int]
    orientation: int | None  # the EXIF tag written; None without metadata
    camera: Camera | None
    taken: str | None  # EXIF "YYYY:MM:DD HH:MM:SS"
    offset: str | None
    only_digitized: bool = False
    edited: str | None = None  # IFD0 DateTime when it differs from the capture
    gps: tuple[float, float] | None = None

    def manifest(self) -> dict:
        def iso(exif_time):
            return None if exif_time is None else exif_time.replace(":", "-", 2).replace(" ", "T")

        return {
            "taken": iso(self.taken),
            "offset": self.offset,
            "width": self.displayed[0],
            "height": self.displayed[1],
            "camera": self.camera.name if self.camera else None,
            "has_gps": self.gps is not None,
            "latitude": self.gps[0] if self.gps else None,
            "longitude": self.gps[1] if self.gps else None,
            "format": self.fmt,
            "orientation": self.orientation,
        }


def plan(n: int, prefix: str, small: bool, mixed: bool) -> Plan:
    kind = n % len(NAMES)
    key = prefix + NAMES[kind].format(n=n)
    scale = 10 if small else 1

    def scaled(size):
        # Even sizes: HEVC codes only those, and libheif gives an odd-sized picture as a
        # cropped grid, whose EXIF Exiv2 0.27 does not find.
        return (size[0] // scale & ~1, size[1] // scale & ~1)

    # A few of the phone's travel pictures are upright too, so one HEIC is stored sideways.
    portrait = n % 4 == 1 or (kind == TRAVEL and (n // len(NAMES)) % 3 == 1)
    if key.endswith(".png"):
        w, h = scaled(PNG_SIZE)
        return Plan(n, key, "png", (h, w) if portrait else (w, h), None, None, None, None)

    camera = PHONE if kind == TRAVEL else CAMERAS[(n + n // len(NAMES)) % len(CAMERAS)]
    w, h = scaled(camera.size)
    # Capture days hold up to three pictures each, a few hours apart, over 2016 to 2023.
    day = n // 3
    taken = "%04d:%02d:%02d %02d:%02d:%02d" % (
        2016 + (day * 5) % 8, 1 + (day * 7) % 12, 1 + (day * 11) % 28,
        8 + (n % 3) * 4, (n * 17) % 60, (n * 29) % 60)
    if kind == TRAVEL:
        offset = "+09:00" if (n // len(NAMES)) % 2 == 0 else "-07:00"
    else:
        offset = "+08:00" if camera.writes_offset else None
    pic = Plan(n, key, "jpeg", (h, w) if portrait else (w, h), 1, camera, taken, offset)
    if camera.writes_gps:
        pic.gps = PLACES[offset]
    if kind == COPIES:
        pic.edited = "2024:04:%02d 21:%02d:00" % (1 + n % 28, n % 60)
    if n == ONLY_DIGITIZED:
        pic = Plan(n, key, "jpeg", pic.displayed, None, None, taken, None, only_digitized=True)
    if mixed and portrait and pic.orientation is not None:
        pic.orientation = 6 if (n // 4) % 2 == 0 else 8
    if mixed and kind == TRAVEL:
        pic.fmt = "heic"
        pic.key = key[: key.rfind(".")] + ".heic"
    return pic


# --------------------------------------------------------------------------
# Drawing
# --------------------------------------------------------------------------

SKIES = [((0.58, 0.55, 0.95), (0.55, 0.25, 1.0)),   # day
         ((0.04, 0.65, 0.95), (0.92, 0.35, 0.85)),  # sunset
         ((0.72, 0.55, 0.45), (0.62, 0.35, 0.75)),  # dusk
         ((0.6, 0.05, 0.7), (0.6, 0.05, 0.9))]      # overcast
GROUNDS = [(0.28, 0.65), (0.09, 0.75), (0.12, 0.4), (0.55, 0.12)]  # green, autumn, sand, snow
LETTERS = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789 "


def _rgb(h: float, s: float, v: float) -> tuple[int, int, int]:
    return tuple(int(c * 255) for c in colorsys.hsv_to_rgb(h % 1.0, min(s, 1.0), min(v, 1.0)))


def _noise(rng: random.Random, w: int, h: int, spread: int) -> Image.Image:
    """Uniform noise around mid-grey, within +-spread, drawn from rng: the same seed gives the
    same picture, so a stored picture can be checked against its drawing."""
    img = Image.frombytes("L", (w, h), rng.randbytes(w * h))
    return img.point([128 + (v - 128) * spread // 128 for v in range(256)])


_grain_cache: dict = {}


def _grain(w: int, h: int) -> Image.Image:
    """Sensor grain for a w x h picture: one tile of noise repeated (drawing fresh noise for
    twelve million pixels is the slowest part of a picture; nobody sees the repeat)."""
    tile = _grain_cache.get("tile")
    if tile is None:
        tile = _grain_cache["tile"] = _noise(random.Random(1024), 1024, 1024, 16)
    out = Image.new("L", (w, h))
    for y in range(0, h, 1024):
        for x in range(0, w, 1024):
            out.paste(tile, (x, y))
    return out


def _texture(rng: random.Random, w: int, h: int) -> Image.Image:
    """Mottling at several scales at once, from patches a sixtieth of the picture wide down
    to a few pixels, as foliage, stone and fabric have: detail that survives a thumbnail,
    unlike grain alone."""
    out = None
    for divisor, spread in ((60, 24), (18, 18), (6, 14), (2, 10)):
        layer = _noise(rng, max(2, w // divisor), max(2, h // divisor), spread)
        layer = layer.resize((w, h), Image.BICUBIC)
        out = layer if out is None else ImageChops.add(out, layer, offset=-128)
    return out


def _text(rng: random.Random, d: ImageDraw.ImageDraw, x: int, y: int, width: int, rows: int,
          fill) -> None:
    """Rows of small print, as on signs, posters and number plates."""
    chars = max(1, width // 6)
    for row in range(rows):
        line = "".join(rng.choice(LETTERS) for _ in range(chars)).rstrip()
        d.text((x, y + row * 12), line, fill=fill)


def _clouds(rng: random.Random, hw: int, hh: int) -> Image.Image:
    """A soft cloud mask over the upper sky."""
    small = Image.new("L", (max(8, hw // 8), max(6, hh // 8)))
    d = ImageDraw.Draw(small)
    sw, sh = small.size
    for _ in range(rng.randint(4, 12)):
        cx, cy = rng.uniform(0, sw), rng.uniform(0, sh * 0.4)
        for _ in range(rng.randint(3, 7)):
            rx, ry = rng.uniform(sw / 30, sw / 10), rng.uniform(sh / 40, sh / 14)
            ox, oy = rng.uniform(-rx, rx), rng.uniform(-ry, ry) / 2
            d.ellipse((cx + ox - rx, cy + oy - ry, cx + ox + rx, cy + oy + ry),
                      fill=rng.randint(120, 220))
    return small.filter(ImageFilter.GaussianBlur(max(1, sw // 120))).resize((hw, hh),
                                                                          Image.BICUBIC)


def _scene(n: int, rng: random.Random, hw: int, hh: int) -> Image.Image:
    """Sky, clouds, sun, ridges, a field with furrows, a road, houses with windows and signs,
    trees with trunks, a fence, power lines and grass, at the size given."""
    top, bottom = SKIES[n % len(SKIES)]
    img = ImageOps.colorize(Image.linear_gradient("L").resize((hw, hh)),
                            _rgb(*top), _rgb(*bottom))
    img.paste((245, 245, 248), (0, 0), _clouds(rng, hw, hh))
    d = ImageDraw.Draw(img)
    unit = max(1, min(hw, hh) // 60)
    r = max(2, min(hw, hh) // rng.randint(9, 14))
    cx, cy = rng.randint(r, hw - r), rng.randint(r, max(r + 1, hh // 3))
    d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=_rgb(0.13, 0.25, 1.0))
    for _ in range(rng.randint(3, 12)):  # birds
        bx, by, s = rng.uniform(0, hw), rng.uniform(0, hh * 0.35), rng.uniform(unit, 2 * unit)
        d.line([(bx - s, by - s / 2), (bx, by), (bx + s, by - s / 2)], fill=(40, 40, 50),
               width=max(1, unit // 6))
    ground_hue, ground_sat = GROUNDS[(n // 2) % len(GROUNDS)]
    horizon = hh * 0.58
    for layer in range(3):
        step = max(2, hw // rng.randint(40, 90))
        y = hh * (0.42 + 0.08 * layer)
        ridge = [(0, hh)]
        for x in range(0, hw + step, step):
            y = min(max(y + rng.uniform(-1, 1) * step * (0.9 - 0.2 * layer), hh * 0.25),
                    hh * 0.62)
            ridge.append((x, y))
        ridge.append((hw, hh))
        d.polygon(ridge, fill=_rgb(ground_hue + 0.03 * layer, ground_sat * (0.6 + 0.2 * layer),
                                   0.75 - 0.2 * layer))
    # The field below the horizon, its furrows meeting at a point on it.
    d.rectangle((0, horizon, hw, hh), fill=_rgb(ground_hue, ground_sat, 0.5))
    vx = rng.uniform(hw * 0.3, hw * 0.7)
    dark, light = _rgb(ground_hue, ground_sat, 0.35), _rgb(ground_hue + 0.02, ground_sat, 0.62)
    for k in range(-40, 41):
        d.line([(vx, horizon), (vx + k * hw / 16, hh)], fill=dark if k % 2 else light,
               width=max(1, unit // 3))
    road = [(vx - unit, horizon), (vx + unit, horizon), (vx + hw * 0.18, hh), (vx - hw * 0.18, hh)]
    d.polygon(road, fill=(70, 70, 74))
    for k in range(12):  # the dashed middle line, longer towards the viewer
        t0, t1 = (k / 12) ** 1.6, ((k + 0.5) / 12) ** 1.6
        d.line([(vx, horizon + (hh - horizon) * t0), (vx, horizon + (hh - horizon) * t1)],
               fill=(235, 225, 150), width=max(1, round(unit * (0.2 + t1))))
    # Houses and trees, the farther ones smaller.
    for _ in range(rng.randint(30, 70)):
        y = rng.uniform(hh * 0.45, hh * 0.95)
        x = rng.uniform(0, hw)
        s = max(2, int(unit * (1 + 5 * (y - hh * 0.45) / (hh * 0.5)) * rng.uniform(0.7, 1.3)))
        if rng.random() < 0.6:
            d.line([(x, y), (x, y + s // 2)], fill=(80, 55, 35), width=max(1, s // 5))
            d.polygon([(x, y - 2 * s), (x - s, y), (x + s, y)],
                      fill=_rgb(0.3 + rng.uniform(-0.08, 0.08), 0.7, rng.uniform(0.2, 0.5)))
            for k in range(1, 5):  # branches
                by = y - 2 * s + k * s * 2 / 5
                d.line([(x, by), (x + rng.choice((-1, 1)) * k * s / 5, by + s / 4)],
                       fill=_rgb(0.28, 0.6, 0.18), width=1)
        else:
            d.rectangle((x - s, y - s, x + s, y + s // 2),
                        fill=_rgb(rng.random(), 0.3, rng.uniform(0.4, 0.9)))
            roof = [(x - s - s // 4, y - s), (x, y - 2 * s), (x + s + s // 4, y - s)]
            d.polygon(roof, fill=_rgb(0.02, 0.6, rng.uniform(0.3, 0.6)))
            for k in range(1, 4):  # rows of tiles
                ty = y - 2 * s + k * s / 4
                half = (s + s // 4) * k / 4
                d.line([(x - half, ty), (x + half, ty)], fill=(90, 30, 20), width=1)
            for row in range(2):
                for k in range(3):
                    wx = x - s + (k + 0.5) * 2 * s / 3
                    wy = y - s * 0.7 + row * s * 0.55
                    d.rectangle((wx - s // 8, wy, wx + s // 8, wy + s // 6),
                                fill=(250, 230, 160) if rng.random() < 0.6 else (40, 50, 70))
            if s >= 12 and rng.random() < 0.5:  # a shop sign
                d.rectangle((x - s, y - s - 14, x + s, y - s), fill=(250, 250, 240),
                            outline=(30, 30, 30))
                _text(rng, d, x - s + 2, y - s - 13, 2 * s - 4, 1, (20, 20, 120))
    # A fence across the foreground and power lines across the sky.
    fy = hh * rng.uniform(0.78, 0.88)
    post = max(3, unit * 2)
    for x in range(0, hw, post):
        d.line([(x, fy - 2 * unit), (x, fy + unit)], fill=(120, 90, 60), width=max(1, unit // 3))
    for rail in (fy - 1.5 * unit, fy - 0.5 * unit):
        d.line([(0, rail), (hw, rail)], fill=(110, 80, 55), width=max(1, unit // 4))
    poles = sorted(rng.uniform(0, hw) for _ in range(3))
    for px in poles:
        d.line([(px, hh * 0.2), (px, hh * 0.62)], fill=(60, 50, 45), width=max(1, unit // 2))
    for wire in range(3):
        for a, b in zip([0.0] + poles, poles + [float(hw)]):
            y0 = hh * 0.2 + wire * unit
            pts = [(a + (b - a) * t / 16, y0 + (b - a) * 0.04 * (1 - (2 * t / 16 - 1) ** 2))
                   for t in range(17)]
            d.line(pts, fill=(35, 35, 40), width=1)
    # Grass blades at the bottom edge.
    for _ in range(hw * 2):
        gx, gy = rng.uniform(0, hw), rng.uniform(hh * 0.9, hh)
        d.line([(gx, gy), (gx + rng.uniform(-unit, unit), gy - rng.uniform(unit, 3 * unit))],
               fill=_rgb(0.25 + rng.uniform(-0.06, 0.06), 0.6, rng.uniform(0.25, 0.7)), width=1)
    return img


def draw(n: int, size: tuple[int, int]) -> Image.Image:
    """A scenery picture, the same for the same n and size: drawn at half size and enlarged
    (the softness of a lens), then a notice of small print at full sharpness, mottled
    texture at many scales and a tint that wanders, weaker in the sky, and grain."""
    w, h = size
    rng = random.Random(n * 7919)
    hw, hh = max(8, w // 2), max(6, h // 2)
    img = _scene(n, rng, hw, hh)
    d = ImageDraw.Draw(img)
    label = Image.new("L", (40, 14))
    ImageDraw.Draw(label).text((2, 1), f"#{n}", fill=255)
    label = label.resize((40 * max(1, hh // 180), 14 * max(1, hh // 180)))
    img.paste((255, 255, 255), (hw // 30, hh // 30), label)
    img = img.resize((w, h), Image.BICUBIC)
    d = ImageDraw.Draw(img)
    if w >= 400:
        nx, ny = rng.randint(w // 20, w // 2), rng.randint(int(h * 0.62), int(h * 0.8))
        nw, rows = max(60, w // 8), max(2, h // 150)
        d.rectangle((nx - 4, ny - 4, nx + nw + 4, ny + rows * 12 + 4), fill=(236, 232, 220),
                    outline=(60, 40, 30), width=2)
        _text(rng, d, nx, ny, nw, rows, (25, 25, 25))
    texture = ImageChops.add(_texture(rng, w, h), _grain(w, h), offset=-128)
    tint = Image.merge("RGB", [_noise(rng, max(2, w // 40), max(2, h // 40), 10)
                               for _ in range(3)]).resize((w, h), Image.BICUBIC)
    noisy = ImageChops.add(img, Image.merge("RGB", (texture, texture, texture)), offset=-128)
    noisy = ImageChops.add(noisy, tint, offset=-128)
    # Skies are smooth, ground is busy: the texture fades in from the top.
    mask = Image.linear_gradient("L").resize((w, h)).point(lambda v: 60 + v * 195 // 255)
    return Image.composite(noisy, img, mask)


# --------------------------------------------------------------------------
# Metadata and files
# --------------------------------------------------------------------------


def _dms(value: float) -> tuple[float, float, float]:
    value = abs(value)
    degrees = int(value)
    minutes = int((value - degrees) * 60)
    seconds = round(((value - degrees) * 60 - minutes) * 60, 2)
    return (float(degrees), float(minutes), seconds)


def exif_of(pic: Plan) -> Image.Exif:
    exif = Image.Exif()
    if pic.only_digitized:
        exif[0x8769] = {0x9004: pic.taken}  # DateTimeDigitized
        return exif
    exif[0x010F] = pic.camera.make
    exif[0x0110] = pic.camera.model
    exif[0x0112] = pic.orientation
    exif[0x0131] = "Kel-Varda test pictures"  # Software
    exif[0x0132] = pic.edited or pic.taken  # DateTime: last change of the file
    photo = {0x9003: pic.taken, 0x9004: pic.taken}  # DateTimeOriginal, DateTimeDigitized
    if pic.offset is not None:
        photo[0x9010] = pic.offset  # OffsetTime
        photo[0x9011] = pic.offset  # OffsetTimeOriginal
    exif[0x8769] = photo
    if pic.gps is not None:
        lat, lon = pic.gps
        exif[0x8825] = {0x0000: b"\x02\x02\x00\x00",
                        0x0001: "N" if lat >= 0 else "S", 0x0002: _dms(lat),
                        0x0003: "E" if lon >= 0 else "W", 0x0004: _dms(lon)}
    return exif


def stored_pixels(pic: Plan) -> Image.Image:
    """The picture as the file stores it: drawn upright, then turned the way a camera held
    sideways records it, which its Orientation tag turns back."""
    img = draw(pic.n, pic.displayed)
    if pic.orientation == 6:  # shown after turning 90 degrees clockwise
        img = img.transpose(Image.Transpose.ROTATE_90)
    elif pic.orientation == 8:  # shown after turning 90 degrees counter-clockwise
        img = img.transpose(Image.Transpose.ROTATE_270)
    return img


def write_picture(root: str, pic: Plan) -> None:
    path = os.path.join(root, *pic.key.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    img = stored_pixels(pic)
    if pic.fmt == "png":
        img.save(path, "PNG", compress_level=3)
    elif pic.fmt == "jpeg":
        img.save(path, "JPEG", quality=88, exif=exif_of(pic))
    else:
        with tempfile.TemporaryDirectory(prefix="kv-pictures-") as tmp:
            source = os.path.join(tmp, "source.jpg")
            img.save(source, "JPEG", quality=92, exif=exif_of(pic))
            subprocess.run(["heif-enc", "-q", "60", "-p", "preset=ultrafast",
                            "-p", "x265:pools=4", "-o", path, source],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    stamp = BASE_UPLOAD + pic.n * 3600
    os.utime(path, (stamp, stamp))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Writes demo pictures with real metadata.")
    parser.add_argument("dir")
    parser.add_argument("count", nargs="?", type=int, default=36)
    parser.add_argument("prefix", nargs="?", default="photo/")
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--mixed", action="store_true")
    parser.add_argument("--manifest", metavar="PATH")
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    args = parser.parse_intermixed_args(argv)
    if args.mixed and shutil.which("heif-enc") is None:
        parser.error("--mixed needs heif-enc (libheif-examples)")

    plans = [plan(n, args.prefix, args.small, args.mixed) for n in range(1, args.count + 1)]
    if args.jobs > 1 and len(plans) > 1 and not args.small:
        with ProcessPoolExecutor(max_workers=args.jobs) as pool:
            for done in [pool.submit(write_picture, args.dir, p) for p in plans]:
                done.result()
    else:
        for p in plans:
            write_picture(args.dir, p)
    if args.manifest:
        manifest = {p.key: p.manifest() for p in plans}
        with open(args.manifest, "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False, indent=1, sort_keys=True)
            f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
