"""A photo-like picture made with Pillow alone, for tests and benchmarks that
need one without a committed file: a sky, hills with texture, shapes with
soft and hard edges, fine detail and sensor grain."""
import math
import random

from PIL import Image, ImageChops, ImageDraw, ImageFilter


def photo(width, height, seed=1):
    rnd = random.Random(seed)
    w, h = width, height
    sky = Image.linear_gradient("L").resize((w, h))
    img = Image.merge("RGB", (sky.point(lambda v: 90 + v // 3), sky.point(lambda v: 140 + v // 4),
                              sky.point(lambda v: 230 - v // 5)))
    draw = ImageDraw.Draw(img)
    for k in range(3):  # hills, far to near
        base = int(h * (0.45 + 0.15 * k))
        ridge = [(x, base + int(40 * (k + 1) * ((x * 7919 + k * 104729) % 97) / 97)) for x in range(0, w + 64, 64)]
        draw.polygon([(0, h)] + ridge + [(w, h)], fill=(60 + 30 * k, 110 - 15 * k, 50 + 10 * k))
    for _ in range(12):  # trees and houses
        x, y, s = rnd.randrange(w), rnd.randrange(h // 2, h), rnd.randrange(8, max(9, w // 12))
        draw.ellipse((x, y - 2 * s, x + s, y), fill=(rnd.randrange(20, 80), rnd.randrange(60, 120), rnd.randrange(20, 60)))
        draw.rectangle((x + s, y - s, x + 2 * s, y),
                       fill=(rnd.randrange(150, 230), rnd.randrange(100, 180), rnd.randrange(80, 150)))
    img = img.filter(ImageFilter.GaussianBlur(1.2))
    clouds = Image.effect_noise((w // 8, h // 8), 70).resize((w, h), Image.BICUBIC).filter(ImageFilter.GaussianBlur(6))
    texture = Image.effect_noise((w // 2, h // 2), 50).resize((w, h), Image.BICUBIC)
    detail = Image.effect_mandelbrot((w, h), (-0.7454, 0.1130, -0.7451, 0.1133), 300).filter(ImageFilter.GaussianBlur(0.6))
    light = ImageChops.add(clouds, ImageChops.multiply(texture, detail), 1, -40)
    img = ImageChops.add(img, Image.merge("RGB", (light, light, light)), 1, -60)
    grain = Image.merge("RGB", [Image.effect_noise((w, h), 6) for _ in range(3)])
    return ImageChops.add(img, grain, 1, -128)


def psnr(a, b):
    """The peak signal-to-noise ratio of two images' RGB pixels, in dB."""
    difference = ImageChops.difference(a.convert("RGB"), b.convert("RGB"))
    counts = difference.histogram()
    squares = sum(n * (i % 256) ** 2 for i, n in enumerate(counts))
    mean = squares / (3 * a.size[0] * a.size[1])
    return 99.0 if mean == 0 else 10 * math.log10(255 ** 2 / mean)
