#!/usr/bin/python3
"""Writes the small pictures the metadata reader's unit tests read: make_metadata_fixtures.py DIR.

Each file is a few hundred bytes to a few KB with real metadata, written by the tools
pictures meet in the wild: Pillow for the pixels, the exiv2 tool for the tags, heif-enc for
HEIC and AVIF. The tests carry the values expected of each file; the files are committed, so
the tests need none of these tools. Needs python3-pil, exiv2 and libheif-examples.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw


def picture(width: int, height: int) -> Image.Image:
    img = Image.new("RGB", (width, height), (40, 90, 160))
    draw = ImageDraw.Draw(img)
    draw.rectangle((width // 4, height // 4, width // 2, height // 2), fill=(230, 200, 40))
    return img


def tag(path: str, *settings: str) -> None:
    """Sets tags with the exiv2 tool: each setting is "Key Value" or "Key Type Value"."""
    args = ["exiv2"]
    for s in settings:
        args.append("-M" + "set " + s)
    subprocess.run(args + [path], check=True)


def heif(src: str, dst: str, avif: bool = False) -> None:
    args = ["heif-enc", "-q", "30", src, "-o", dst]
    if avif:
        args.insert(1, "--avif")
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


CAMERA_TAGS = (
    "Exif.Image.Make Canon",
    "Exif.Image.Model Canon EOS R5  ",
    "Exif.Photo.DateTimeOriginal 2024:05:03 10:22:11",
    "Exif.Photo.OffsetTimeOriginal +08:00",
    "Exif.Photo.DateTimeDigitized 2024:05:04 09:00:00",
    "Exif.Image.DateTime 2024:06:01 00:00:00",
    "Exif.GPSInfo.GPSLatitudeRef S",
    "Exif.GPSInfo.GPSLatitude 33/1 51/1 54/1",
    "Exif.GPSInfo.GPSLongitudeRef E",
    "Exif.GPSInfo.GPSLongitude 151/1 12/1 36/1",
)


def boxes(data: bytes, start: int, end: int):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        yield kind, at, size
        at += size


def add_rotation(src: str, dst: str, angle: int) -> None:
    """Copies a one-picture HEIF file adding an irot property of `angle` quarter turns to its
    primary item, the way cameras record a rotated picture; item offsets move with the meta box."""
    data = bytearray(open(src, "rb").read())
    meta = next((at, size) for kind, at, size in boxes(data, 0, len(data)) if kind == b"meta")
    irot = struct.pack(">I4sB", 9, b"irot", angle)
    out = bytearray()
    grow = 0
    for kind, at, size in boxes(data, meta[0] + 12, meta[0] + meta[1]):
        box = bytearray(data[at:at + size])
        if kind == b"iprp":
            inner = bytearray()
            count = 0
            for k, a, s in boxes(data, at + 8, at + size):
                part = bytearray(data[a:a + s])
                if k == b"ipco":
                    count = len(list(boxes(data, a + 8, a + s)))
                    part += irot
                    struct.pack_into(">I", part, 0, len(part))
                elif k == b"ipma":
                    # One entry (the primary item), one-byte indexes: append the new index.
                    assert struct.unpack(">I", part[12:16])[0] == 1
                    part[18] += 1
                    part += bytes([0x80 | (count + 1)])
                    struct.pack_into(">I", part, 0, len(part))
                inner += part
            box = bytearray(box[:8]) + inner
            struct.pack_into(">I", box, 0, len(box))
        out += box
    new_meta = bytearray(data[meta[0]:meta[0] + 12]) + out
    struct.pack_into(">I", new_meta, 0, len(new_meta))
    grow = len(new_meta) - meta[1]
    # iloc, version 0 with 4-byte offsets and lengths as heif-enc writes it: shift every
    # extent (or the base offset, when there is one).
    for kind, at, size in boxes(new_meta, 12, len(new_meta)):
        if kind == b"iloc":
            assert new_meta[at + 8] == 0 and new_meta[at + 12] == 0x44
            base_size = new_meta[at + 13] >> 4
            assert base_size in (0, 4)
            items = struct.unpack(">H", new_meta[at + 14:at + 16])[0]
            p = at + 16
            for _ in range(items):
                p += 4  # item id, data reference index
                base = struct.unpack(">I", new_meta[p:p + 4])[0] if base_size else 0
                if base:
                    struct.pack_into(">I", new_meta, p, base + grow)
                p += base_size
                extents = struct.unpack(">H", new_meta[p:p + 2])[0]
                p += 2
                for _ in range(extents):
                    if not base:
                        offset = struct.unpack(">I", new_meta[p:p + 4])[0]
                        struct.pack_into(">I", new_meta, p, offset + grow)
                    p += 8
    result = data[:meta[0]] + new_meta + data[meta[0] + meta[1]:]
    open(dst, "wb").write(result)


def main() -> int:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp()
    try:
        def at(name: str) -> str:
            return os.path.join(out, name)

        # A camera picture held sideways: stored 160x120, Orientation 6 (shown 120x160).
        picture(160, 120).save(at("camera.jpg"), quality=60)
        tag(at("camera.jpg"), "Exif.Image.Orientation 6", *CAMERA_TAGS)

        # Only the digitized time with its own offset; a GPS latitude without its hemisphere.
        picture(64, 48).save(at("digitized.jpg"), quality=60)
        tag(at("digitized.jpg"), "Exif.Photo.DateTimeDigitized 2019:12:31 23:59:59",
            "Exif.Photo.OffsetTimeDigitized -03:30", "Exif.Image.DateTime 2020:01:01 00:00:00",
            "Exif.GPSInfo.GPSLatitude 10/1 0/1 0/1", "Exif.GPSInfo.GPSLongitudeRef W",
            "Exif.GPSInfo.GPSLongitude 20/1 0/1 0/1")

        # The date only in XMP, with a zone.
        picture(72, 40).save(at("xmp.jpg"), quality=60)
        tag(at("xmp.jpg"), "Xmp.xmp.CreateDate 2022-02-02T12:34:56+05:30")

        # No metadata at all.
        picture(50, 30).save(at("plain.png"))

        exif = Image.Exif()
        exif[0x010F] = "FUJIFILM"
        exif[0x0110] = "X100V   "
        exif[0x8769] = {0x9003: "2021:07:04 08:15:00", 0x9011: "-05:00"}
        picture(40, 30).save(at("camera.webp"), quality=50, exif=exif.tobytes())

        # TIFF held the other way: stored 48x32, Orientation 8 (shown 32x48).
        picture(48, 32).save(at("camera.tif"))
        tag(at("camera.tif"), "Exif.Image.Make NIKON CORPORATION", "Exif.Image.Model NIKON Z 6",
            "Exif.Image.Orientation 8", "Exif.Photo.DateTimeOriginal 2020:01:02 03:04:05")

        # HEIC as heif-enc makes it from a camera JPEG: the JPEG's EXIF copied, stored pixels
        # as they were, no irot.
        heif(at("camera.jpg"), at("portrait.heic"))
        landscape = os.path.join(work, "landscape.jpg")
        picture(160, 120).save(landscape, quality=60)
        tag(landscape, "Exif.Image.Make Apple", "Exif.Image.Model iPhone 13",
            "Exif.Photo.DateTimeOriginal 2023:08:15 18:30:00", "Exif.Photo.OffsetTimeOriginal +09:00",
            "Exif.GPSInfo.GPSLatitudeRef N", "Exif.GPSInfo.GPSLatitude 35/1 30/1 0/1",
            "Exif.GPSInfo.GPSLongitudeRef W", "Exif.GPSInfo.GPSLongitude 120/1 15/1 0/1")
        heif(landscape, at("landscape.heic"))
        heif(landscape, at("camera.avif"), avif=True)

        # HEIC rotated by its irot property as cameras write it: once with the EXIF
        # orientation left at 1, once with the EXIF copy repeating the rotation (6).
        add_rotation(at("landscape.heic"), at("irot.heic"), 1)
        sideways = os.path.join(work, "sideways.jpg")
        shutil.copy(landscape, sideways)
        tag(sideways, "Exif.Image.Orientation 6")
        heif(sideways, os.path.join(work, "sideways.heic"))
        add_rotation(os.path.join(work, "sideways.heic"), at("irot-exif6.heic"), 3)
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
