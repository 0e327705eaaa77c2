#!/usr/bin/env python3
"""Writes the JPEGs the decoder test reads: files from two other encoders
(Pillow, and libjpeg-turbo's cjpeg where it is installed), over qualities,
chroma samplings, restart intervals and sizes with every remainder modulo 16.

Names tell the test what to expect: a file whose name starts with "stb-" is
one the library's own decoder leaves to stb (progressive); every other one it
must decode itself."""
import io
import os
import shutil
import subprocess
import sys

from PIL import Image, ImageChops


def photo(width, height):
    """Smooth areas, edges and noise, so that blocks of every kind occur."""
    r = Image.linear_gradient("L").resize((width, height))
    g = Image.radial_gradient("L").resize((width, height))
    b = Image.effect_mandelbrot((width, height), (-2.0, -1.2, 0.8, 1.2), 60)
    noise = Image.effect_noise((width, height), 40)
    return Image.merge("RGB", (ImageChops.add(r, noise, 2.0), g, ImageChops.difference(b, noise)))


def main(out):
    os.makedirs(out, exist_ok=True)

    def save(name, image, **options):
        image.save(os.path.join(out, name + ".jpg"), "JPEG", **options)

    base = photo(67, 45)
    for quality in range(10, 101, 10):
        for sampling, label in ((0, "444"), (1, "422"), (2, "420")):
            save(f"pillow-q{quality}-{label}", base, quality=quality, subsampling=sampling)
    for size in range(1, 34):
        save(f"pillow-w{size}-h21", photo(size, 21), quality=85, subsampling=2)
        save(f"pillow-w23-h{size}", photo(23, size), quality=85, subsampling=1)
        save(f"pillow-grey-w{size}-h{size + 3}", photo(size, size + 3).convert("L"), quality=80)
    save("pillow-1x1", photo(1, 1), quality=90)
    save("pillow-wide", photo(4099, 3), quality=90, subsampling=2)
    save("pillow-tall", photo(2, 2051), quality=90, subsampling=2)
    for quality in (30, 95):
        save(f"pillow-grey-q{quality}", base.convert("L"), quality=quality)
    save("pillow-optimized", base, quality=80, optimize=True)
    save("pillow-with-exif-icc", base, quality=80, exif=b"Exif\x00\x00II*\x00\x08\x00\x00\x00\x00\x00",
         icc_profile=bytes(range(256)) * 4)
    save("stb-pillow-progressive", base, quality=80, progressive=True)
    save("stb-pillow-progressive-grey", base.convert("L"), quality=80, progressive=True)

    cjpeg = shutil.which("cjpeg")
    if not cjpeg:
        print("cjpeg is not installed: its files are left out", file=sys.stderr)
        return
    sources = {}
    for size in ((67, 45), (33, 17), (128, 64)):
        colour = io.BytesIO()
        photo(*size).save(colour, "PPM")
        grey = io.BytesIO()
        photo(*size).convert("L").save(grey, "PPM")
        sources[size] = (colour.getvalue(), grey.getvalue())

    def run(name, source, *options):
        data = subprocess.run([cjpeg, *options], input=source, stdout=subprocess.PIPE, check=True).stdout
        with open(os.path.join(out, name + ".jpg"), "wb") as f:
            f.write(data)

    for (w, h), (colour, grey) in sources.items():
        tag = f"{w}x{h}"
        for sample in ("1x1", "2x1", "2x2", "1x2", "4x1", "1x4", "4x2", "2x4", "3x1", "1x1,2x2,2x2", "2x2,1x2,2x1"):
            sample = sample if "," in sample else sample + ",1x1,1x1"
            run(f"cjpeg-{tag}-sample{sample.replace(',', '-')}", colour, "-quality", "75", "-sample", sample)
        for restart in ("1B", "2B", "7B", "1", "2", "5"):
            run(f"cjpeg-{tag}-restart{restart}", colour, "-quality", "85", "-restart", restart)
            run(f"cjpeg-{tag}-grey-restart{restart}", grey, "-quality", "85", "-grayscale", "-restart", restart)
        run(f"cjpeg-{tag}-restart3B-444", colour, "-quality", "90", "-sample", "1x1,1x1,1x1", "-restart", "3B")
        run(f"cjpeg-{tag}-optimized-restart", colour, "-quality", "60", "-optimize", "-restart", "1")
        run(f"cjpeg-{tag}-rgb", colour, "-quality", "90", "-rgb")
        run(f"cjpeg-{tag}-q100", colour, "-quality", "100", "-sample", "1x1,1x1,1x1")
        run(f"cjpeg-{tag}-q1", colour, "-quality", "1")
        run(f"stb-cjpeg-{tag}-progressive", colour, "-quality", "75", "-progressive")


if __name__ == "__main__":
    main(sys.argv[1])
