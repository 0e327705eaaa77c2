"""J8 for Pillow: the same 40-character caption at 48 px drawn with
ImageDraw.text on 1920x1080 RGBA canvases, 100 draws, the font loaded once.
Prints the median ms per draw of 11 runs.

    python3 bench/pillow_texts.py FONT.ttf
"""
import sys
import time

from PIL import Image, ImageDraw, ImageFont

CAPTION = "A caption of forty characters, give or t"


def run(canvases, font):
    start = time.perf_counter()
    for i in range(100):
        draw = ImageDraw.Draw(canvases[i % len(canvases)])
        width = draw.textlength(CAPTION, font=font)
        draw.text(((1920 - width) / 2, 1080 - 40), CAPTION, font=font, fill=(255, 255, 255, 255), anchor="ls")
    return (time.perf_counter() - start) / 100 * 1000


def main():
    font = ImageFont.truetype(sys.argv[1], 48)
    canvases = [Image.new("RGBA", (1920, 1080), (40 + i, 60, 90, 255)) for i in range(10)]
    times = sorted(run(canvases, font) for _ in range(11))
    print("  %-34s %8.3f" % ("Pillow %s ImageDraw.text" % Image.__version__, times[len(times) // 2]))


if __name__ == "__main__":
    main()
