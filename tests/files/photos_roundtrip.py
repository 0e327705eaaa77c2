#!/usr/bin/env python3
"""Photos through the vantle command, checked by another decoder (Pillow):
every EXIF orientation turned upright as Pillow turns it, the colour profile
and the EXIF block read back byte for byte, and transparency flattened.

    photos_roundtrip.py VANTLE_COMMAND
"""
import io
import math
import zlib
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image, ImageOps

vantle = sys.argv[1]
work = Path(tempfile.mkdtemp())
failures = []
checks = 0


def check(what, ok):
    global checks
    checks += 1
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def run(*args):
    result = subprocess.run([vantle, *map(str, args)], capture_output=True, text=True)
    if result.returncode != 0:
        print(" ".join(map(str, args)), "->", result.returncode, result.stderr)
    return result.returncode


def exif_bytes(orientation):
    exif = Image.Exif()
    exif[0x0112] = orientation
    exif[0x010F] = "Camera"
    return exif.tobytes()


def upright():
    """An image whose every turn and mirror looks different."""
    im = Image.new("RGB", (40, 24), (20, 40, 200))
    for x in range(40):
        for y in range(24):
            if x < 10 and y < 8:
                im.putpixel((x, y), (250, 20, 20))
            elif x > 30:
                im.putpixel((x, y), (20, 220, 20))
            elif y > 18:
                im.putpixel((x, y), (240, 240, 0))
    return im


# Each orientation: the stored pixels turned upright exactly as Pillow does.
STORED = {1: None, 2: Image.Transpose.FLIP_LEFT_RIGHT, 3: Image.Transpose.ROTATE_180,
          4: Image.Transpose.FLIP_TOP_BOTTOM, 5: Image.Transpose.TRANSPOSE, 6: Image.Transpose.ROTATE_90,
          7: Image.Transpose.TRANSVERSE, 8: Image.Transpose.ROTATE_270}
for orientation, turn in STORED.items():
    stored = upright() if turn is None else upright().transpose(turn)
    source = work / f"o{orientation}.png"
    stored.save(source, exif=exif_bytes(orientation))
    out = work / f"o{orientation}-out.png"
    check(f"orientation {orientation}: drawn", run("draw", source, out) == 0)
    want = ImageOps.exif_transpose(Image.open(source)).convert("RGBA")
    got = Image.open(out).convert("RGBA")
    check(f"orientation {orientation}: upright as Pillow turns it", got.tobytes() == want.tobytes())
    check(f"orientation {orientation}: upright as drawn", got.tobytes() == upright().convert("RGBA").tobytes())
    kept = work / f"o{orientation}-kept.png"
    run("draw", source, kept, "--no-orient")
    check(f"orientation {orientation}: --no-orient keeps the stored pixels",
          Image.open(kept).convert("RGB").tobytes() == stored.tobytes())

# Profile and EXIF, through JPEG and PNG, the profile in three APP2 segments.
profile = bytes((i * 7 + i // 256) % 256 for i in range(150000))
for name, save in (("jpg", dict(format="JPEG", quality=95)), ("png", dict(format="PNG"))):
    stored = upright().transpose(Image.Transpose.ROTATE_90)
    source = work / f"photo.{name}"
    stored.save(source, icc_profile=profile, exif=exif_bytes(6), **save)
    for options, icc, exif in (([], True, False), (["--keep-exif"], True, True), (["--strip"], False, False),
                               (["--compact", "--keep-exif"], True, True), (["--quality", "60", "--compact"], True, False)):
        out = work / f"photo-out.{name}"
        check(f"{name} {options}: drawn", run("draw", source, out, "--text", "Hi", *options) == 0)
        back = Image.open(out)
        what = f"{name} {' '.join(options) or 'by default'}"
        check(f"{what}: upright size", back.size == (40, 24))
        check(f"{what}: the profile {'back byte for byte' if icc else 'left out'}",
              back.info.get("icc_profile") == (profile if icc else None))
        check(f"{what}: the EXIF block {'back' if exif else 'left out'}", ("exif" in back.info) == exif)
        if exif:
            tags = back.getexif()
            check(f"{what}: EXIF says upright", tags.get(0x0112) == 1)
            check(f"{what}: the other EXIF tags kept", tags.get(0x010F) == "Camera")

# Transparency: onto white in a JPEG, onto --background in any format.
clear = Image.new("RGBA", (32, 16), (0, 0, 0, 0))
clear.paste((200, 0, 0, 255), (0, 0, 8, 16))
clear.save(work / "clear.png")
run("draw", work / "clear.png", work / "clear.jpg", "--text", "x", "--color", "black", "--offset", "20,0")
pixel = Image.open(work / "clear.jpg").convert("RGB").getpixel((14, 12))
check("a JPEG gets transparency flattened onto white", all(v >= 250 for v in pixel))
run("draw", work / "clear.png", work / "red.png", "--background", "#00f")
check("--background flattens a PNG too", Image.open(work / "red.png").convert("RGBA").getpixel((20, 8)) == (0, 0, 255, 255))
run("draw", work / "clear.png", work / "still-clear.png")
check("a PNG keeps its transparency", Image.open(work / "still-clear.png").getpixel((20, 8))[3] == 0)
check("--strip with --keep-exif is refused", run("draw", work / "clear.png", work / "x.png", "--strip", "--keep-exif") == 2)

# Smaller files, read by Pillow: the same pixels as without, every chunk's CRC
# and the stream's checksum checked as Pillow (and zlib) read them.
def pixels(path):
    im = Image.open(path)
    im.load()
    return im.convert("RGBA").tobytes()


card = Image.new("RGB", (300, 120), (32, 48, 80))
for x in range(20, 280):
    card.putpixel((x, 60), (250, 244, 228))
card.save(work / "card.png")
noisy = Image.effect_noise((160, 90), 64).convert("RGB")
noisy.save(work / "noisy.png")
half = Image.new("RGBA", (64, 32), (0, 0, 0, 0))
half.paste((200, 30, 30, 128), (0, 0, 32, 32))
half.save(work / "half.png")
grey = Image.linear_gradient("L").resize((64, 64)).convert("RGB")
grey.save(work / "grey.png")
def chunks_sound(path):
    """Every chunk's CRC right, and the image data a zlib stream that Python's
    zlib inflates whole."""
    data = path.read_bytes()
    at, idat = 8, b""
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if zlib.crc32(kind + body) != int.from_bytes(data[at + 8 + length:at + 12 + length], "big"):
            return False
        if kind == b"IDAT":
            idat += body
        at += 12 + length
    try:
        zlib.decompress(idat)
    except zlib.error:
        return False
    return at == len(data)


def psnr(a, b):
    """The peak signal-to-noise ratio of two images' RGB pixels, in dB."""
    x, y = Image.open(a).convert("RGB").tobytes(), Image.open(b).convert("RGB").tobytes()
    mean = sum((p - q) ** 2 for p, q in zip(x, y)) / len(x)
    return 99.0 if mean == 0 else 10 * math.log10(255 ** 2 / mean)


# Compact is the default; --exact is the plain writer's bytes. A compact PNG
# has the very pixels; a compact JPEG is the writer's own (whole colour
# samples, the sampling of its own choice), near the plain one's pixels.
for source in ("card", "noisy", "half", "grey"):
    plain, small = work / f"{source}-plain.png", work / f"{source}-small.png"
    run("draw", work / f"{source}.png", plain, "--text", "Hi", "--exact")
    check(f"{source}: compact PNG written", run("draw", work / f"{source}.png", small, "--text", "Hi") == 0)
    check(f"{source}: compact PNG has the same pixels", pixels(small) == pixels(plain))
    check(f"{source}: compact PNG's chunks and stream check out with zlib", chunks_sound(small))
    check(f"{source}: compact PNG is smaller", small.stat().st_size < plain.stat().st_size)
    for quality in ("40", "91"):
        a, b = work / f"{source}-{quality}.jpg", work / f"{source}-{quality}-small.jpg"
        run("draw", work / f"{source}.png", a, "--text", "Hi", "--quality", quality, "--exact")
        run("draw", work / f"{source}.png", b, "--text", "Hi", "--quality", quality, "--subsampling",
            "420" if quality == "40" else "444")
        check(f"{source} at quality {quality}: compact JPEG near the plain one's pixels", psnr(a, b) > 35)
        check(f"{source} at quality {quality}: compact JPEG is smaller", b.stat().st_size < a.stat().st_size)
check("--quality 0 is refused", run("draw", work / "card.png", work / "x.jpg", "--quality", "0") == 2)
check("--quality 101 is refused", run("draw", work / "card.png", work / "x.jpg", "--quality", "101") == 2)

print(f"{checks - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
