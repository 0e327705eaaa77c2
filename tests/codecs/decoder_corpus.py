#!/usr/bin/env python3
"""Writes the files the decoder test reads. JPEGs from two other encoders
(Pillow, and libjpeg-turbo's cjpeg where it is installed), over qualities,
chroma samplings, restart intervals and sizes with every remainder modulo 16;
PNGs from Pillow and from the small writer below, which makes every colour
type at every depth, every filter, transparency, split and stored streams.

Names tell the test what to expect: a file whose name starts with "stb-" is
one the library's own decoders leave to stb (progressive); one that starts
with "own-" they decode in a way of their own (palette indices past the
palette, where stb reads memory it never wrote); every other one they must
decode as stb does."""
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

from PIL import Image, ImageChops


def photo(width, height):
    """Smooth areas, edges and noise, so that blocks of every kind occur."""
    r = Image.linear_gradient("L").resize((width, height))
    g = Image.radial_gradient("L").resize((width, height))
    b = Image.effect_mandelbrot((width, height), (-2.0, -1.2, 0.8, 1.2), 60)
    noise = Image.effect_noise((width, height), 40)
    return Image.merge("RGB", (ImageChops.add(r, noise, 2.0), g, ImageChops.difference(b, noise)))


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def filtered(row, above, bpp, kind):
    out = bytearray()
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = above[i]
        c = above[i - bpp] if i >= bpp else 0
        predict = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
        out.append((x - predict) & 255)
    return bytes(out)


def write_png(path, width, height, color, depth, rnd, palette=None, trns=None, level=6,
              strategy=zlib.Z_DEFAULT_STRATEGY, split=None, extra=(), top=None):
    """Random samples up to top (runs of repeats, so that matches occur; at
    16 bits often a value a key may have), each row with the next of the
    five filters."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color]
    if top is None:
        top = (len(palette) // 3 if palette else 1 << min(depth, 8)) - 1
    rows, above = [], bytes((width * channels * depth + 7) // 8)
    bpp = max(1, channels * depth // 8)
    for y in range(height):
        samples, last = [], 0
        for _ in range(width * channels):
            last = last if rnd.random() < 0.3 else rnd.randint(0, top)
            if depth == 16 and rnd.random() < 0.5:
                last = rnd.choice((3, 255, 256, 40000, 65535, rnd.randint(0, 65535)))
            samples.append(last)
        if depth == 16:
            row = b"".join(struct.pack(">H", v) for v in samples)
        elif depth == 8:
            row = bytes(samples)
        else:
            bits = "".join(format(v, f"0{depth}b") for v in samples)
            bits += "0" * (-len(bits) % 8)
            row = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
        kind = y % 5
        rows.append(bytes([kind]) + filtered(row, above, bpp, kind))
        above = row
    z = zlib.compressobj(level, zlib.DEFLATED, 15, 9, strategy)
    stream = z.compress(b"".join(rows)) + z.flush()
    pieces = [stream] if not split else [stream[i:i + split] for i in range(0, len(stream), split)]
    body = png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, 0))
    if palette:
        body += png_chunk(b"PLTE", bytes(palette))
    if trns is not None:
        body += png_chunk(b"tRNS", trns)
    for kind, data in extra:
        body += png_chunk(kind, data)
    for i, piece in enumerate(pieces):
        body += png_chunk(b"IDAT", piece)
        if i == 0 and split:
            body += png_chunk(b"tEXt", b"between\0image data")
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + body + png_chunk(b"IEND", b""))


def pngs(out):
    rnd = random.Random(5)

    def name(n):
        return os.path.join(out, n + ".png")

    depths = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}
    for color, ds in depths.items():
        for depth in ds:
            for width, height in ((1, 1), (3, 7), (17, 5), (64, 9), (301, 4)):
                palette = [rnd.randint(0, 255) for _ in range(3 * (1 << min(depth, 8)))] if color == 3 else None
                write_png(name(f"png-c{color}-d{depth}-{width}x{height}"), width, height, color, depth, rnd, palette)
            if color == 0:
                # A grey key, given (as in files that do so) in more bits than the samples have.
                key = (1 << depth) - 1 if depth < 16 else 40000
                write_png(name(f"png-c0-d{depth}-key"), 33, 9, 0, depth, rnd, trns=struct.pack(">H", key))
                write_png(name(f"png-c0-d{depth}-key-high-byte"), 33, 9, 0, depth, rnd,
                          trns=struct.pack(">H", 0x0100 | (key & 255)))
            if color == 2:
                write_png(name(f"png-c2-d{depth}-key"), 33, 9, 2, depth, rnd, trns=struct.pack(">HHH", 3, 3, 3))
                # Few sample values: many pixels match the key, and many match it but in one channel.
                write_png(name(f"png-c2-d{depth}-key-near"), 33, 9, 2, depth, rnd, trns=struct.pack(">HHH", 1, 2, 3),
                          top=3)
            if color == 3:
                size = 1 << depth
                palette = [rnd.randint(0, 255) for _ in range(3 * size)]
                write_png(name(f"png-c3-d{depth}-alpha"), 33, 9, 3, depth, rnd, palette,
                          trns=bytes(rnd.randint(0, 255) for _ in range(max(1, size // 2))))
    base = photo(67, 45)
    for level, strategy, label in ((0, zlib.Z_DEFAULT_STRATEGY, "stored"), (1, zlib.Z_DEFAULT_STRATEGY, "fast"),
                                   (9, zlib.Z_DEFAULT_STRATEGY, "best"), (6, zlib.Z_FIXED, "fixed"),
                                   (6, zlib.Z_HUFFMAN_ONLY, "huffman"), (6, zlib.Z_RLE, "rle")):
        write_png(name(f"png-zlib-{label}"), 120, 40, 6, 8, rnd, level=level, strategy=strategy)
    write_png(name("png-split-1"), 40, 10, 2, 8, rnd, split=1)
    write_png(name("png-split-97"), 40, 10, 2, 8, rnd, split=97)
    write_png(name("png-ancillary"), 40, 10, 2, 8, rnd, extra=((b"gAMA", b"\0\0\xb1\x8f"), (b"tEXt", b"a\0b")))
    write_png(name("own-png-index-past-palette"), 16, 4, 3, 8, rnd, [10, 20, 30, 200, 100, 50], top=255)
    for mode in ("1", "L", "LA", "P", "RGB", "RGBA", "I;16"):
        image = base.convert(mode) if mode != "I;16" else base.convert("I").point(lambda v: v * 200).convert("I;16")
        image.save(name(f"pillow-{mode.replace(';', '')}"), "PNG")
    base.save(name("pillow-optimized"), "PNG", optimize=True)
    base.save(name("pillow-compress1"), "PNG", compress_level=1)
    # One colour: matches of 258 bytes, the longest (length code 285).
    Image.new("RGB", (300, 20), (90, 91, 92)).save(name("pillow-solid"), "PNG")
    # Streams longer than a streamed decoder holds at once, in image data
    # chunks of 64 KiB: photos (with alpha, and at 16 bits), one colour, and
    # stored blocks; and random samples in chunks of odd sizes.
    large = photo(1100, 300)
    large.save(name("pillow-large-RGB"), "PNG")
    alpha = large.copy()
    alpha.putalpha(Image.linear_gradient("L").rotate(90).resize(large.size))
    alpha.save(name("pillow-large-RGBA"), "PNG")
    large.convert("I").point(lambda v: v * 250).convert("I;16").save(name("pillow-large-I16"), "PNG")
    large.save(name("pillow-large-stored"), "PNG", compress_level=0)
    Image.new("RGBA", (3000, 90), (1, 2, 3, 4)).save(name("pillow-large-solid"), "PNG")
    for color, depth, level, split in ((6, 16, 6, 65537), (2, 8, 0, 30000), (3, 8, 9, 4093), (0, 2, 6, None)):
        palette = [rnd.randint(0, 255) for _ in range(768)] if color == 3 else None
        trns = bytes(rnd.randint(0, 255) for _ in range(100)) if color == 3 else None
        write_png(name(f"png-large-c{color}-d{depth}"), 500, 130, color, depth, rnd, palette, trns, level=level,
                  split=split)


def main(out):
    shutil.rmtree(out, ignore_errors=True)  # no file of an earlier corpus stays
    os.makedirs(out)
    pngs(out)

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
