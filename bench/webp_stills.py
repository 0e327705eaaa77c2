"""WebP stills through the Python binding beside Pillow, which links the same
libwebp: a 1920x1080 photo-like canvas encoded lossy at quality 80 and
lossless (method 4, libwebp's default effort, every pixel kept exactly in
both), and each file decoded again. Medians of interleaved runs, in ms, and
the files' sizes.

    LD_LIBRARY_PATH=build PYTHONPATH=python python3 bench/webp_stills.py [RUNS]
"""
import io
import statistics
import sys
import time

import numpy
from PIL import Image as PILImage

import vantle


def make_photo():
    y, x = numpy.mgrid[0:1080, 0:1920]
    noise = numpy.random.default_rng(12345).integers(0, 24, (1080, 1920))
    return numpy.stack([x * 200 // 1920 + noise, y * 200 // 1080 + noise, (x + y) * 100 // 3000 + 60 + noise,
                        numpy.full_like(x, 255)], axis=2).astype(numpy.uint8)


def pillow_encode(image, lossless):
    out = io.BytesIO()
    if lossless:
        image.save(out, "WEBP", lossless=True, quality=75, method=4, exact=True)
    else:
        image.save(out, "WEBP", quality=80, method=4)
    return out.getvalue()


def pillow_decode(data):
    with PILImage.open(io.BytesIO(data)) as image:
        image.load()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    rgba = make_photo()
    ours, theirs = vantle.Image.from_array(rgba), PILImage.fromarray(rgba, "RGBA")
    cases = {
        "lossy q80": (lambda: ours.encode("webp", quality=80), lambda: pillow_encode(theirs, False)),
        "lossless": (lambda: ours.encode("webp", lossless=True), lambda: pillow_encode(theirs, True)),
    }
    print("%-10s %-8s %12s %12s %10s  %s" % ("case", "step", "vantle ms", "Pillow ms", "ratio", "bytes (vantle, Pillow)"))
    for case, (vantle_encode, pil_encode) in cases.items():
        files = (vantle_encode(), pil_encode())
        steps = {
            "encode": (vantle_encode, pil_encode),
            "decode": (lambda: vantle.Image.open(files[0]).close(), lambda: pillow_decode(files[1])),
        }
        for step, ways in steps.items():
            times = ([], [])
            for _ in range(runs):
                for k, way in enumerate(ways):
                    start = time.perf_counter()
                    way()
                    times[k].append((time.perf_counter() - start) * 1000)
            a, b = statistics.median(times[0]), statistics.median(times[1])
            print("%-10s %-8s %12.2f %12.2f %9.3fx  %d, %d" % (case, step, a, b, a / b, len(files[0]), len(files[1])))


if __name__ == "__main__":
    main()
