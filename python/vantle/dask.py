"""Captioning many images on a Dask cluster, one result per input.

    from distributed import Client
    import vantle.dask

    client = Client("tcp://scheduler:8786")
    results = vantle.dask.caption(["a.jpg", {"key": "b", "bytes": data}],
                                  [{"text": "A caption", "size": 40, "gravity": "bottom"}],
                                  format="jpeg", client=client)

Each input is a path (read where the task runs, so it must be there), or a
dict with "bytes" and a "key" to know it by (as from object storage). Each
result is {"key": ..., "output": bytes} or {"key": ..., "error": text}: one
bad file, or any exception while making it, fails only itself. An animated
GIF or WebP written as GIF or WebP (format="gif" or "webp", or an output
named so) is captioned on every frame, as the command captions it.

With output= a folder or a pattern, each result is written where its task
runs and only {"key": ..., "path": ...} comes back, so that ten thousand
photos never pass through the client's memory:

    vantle.dask.caption(paths, texts, output="/shared/captioned", client=client)
    vantle.dask.caption(paths, texts, output="{dir}/{stem}-captioned.{ext}", client=client)

The outputs are planned as the command plans them, before any work: a
folder keeps each input's name (with the extension of format= when given), a
pattern names each output from {dir}, {name}, {stem} and {ext} of its input
(a dict's key), and two items that would write one file, an output that is an
input, or an output whose extension the library does not write (without
format=) are refused with ValueError.
"""

from __future__ import annotations

import ctypes
import os
from typing import Any, Dict, List, Optional, Sequence, Union

from . import Animation, AnimationWriter, Error, Image, Text, _pixel_size
from ._lib import lib as _lib

Item = Union[str, Dict[str, Any]]


def _key(item: Item) -> Any:
    return item if isinstance(item, str) else item.get("key") if isinstance(item, dict) else None


def _format_of(path: str) -> Optional[str]:
    """The format the library writes a path's extension as, animations' too."""
    where = os.fsencode(path)
    name = _lib.vantle_format_of_path(where) or _lib.vantle_animation_format_of_path(where)
    return name.decode() if name else None


def _animation_of(source: Any, format: str) -> Optional[Animation]:
    """The input as an animation when the library writes it to format frame by
    frame (as the command does), else None: it is written as an image."""
    frames = _lib.vantle_file_frame_count(os.fsencode(source)) if isinstance(source, str) else 1
    if not isinstance(source, str) or _lib.vantle_writes_animation(frames, format.encode()):
        try:
            animation = Animation.open(source)
        except Error:  # no GIF or WebP: an image, or a fault its reading says
            return None
        frames = animation.frame_count
        if _lib.vantle_writes_animation(frames, format.encode()):
            return animation
        animation.close()
    return None


def _caption_frames(animation: Animation, texts: Sequence[Dict[str, Any]], format: Optional[str],
                    quality: Optional[int], path: Optional[str]) -> Optional[bytes]:
    """Every frame drawn with the texts, made once for the screen, and
    written as it comes."""
    width, height = animation.size
    made = [Text(**dict(options, size=_pixel_size(options.get("size", 24), width, height))) for options in texts]
    with animation, AnimationWriter(path, format=format, like=animation, quality=quality) as out:
        for frame in animation:
            for text in made:
                frame.draw(text)
            out.add(frame)
            frame.close()
        return out.finish() if path is None else None


def caption_one(item: Item, texts: Sequence[Dict[str, Any]], format: Optional[str] = "jpeg",
                quality: Optional[int] = None, compact: Optional[bool] = None, orient: bool = True,
                path: Optional[str] = None) -> Dict[str, Any]:
    """Draws the texts (each the keyword arguments of Image.draw_text) on one
    input, upright unless orient=False, and encodes it, or writes it to path
    (its folders made) when one is given. An animation written as GIF or
    WebP is captioned on every frame, one frame at a time, as the command
    captions it; written as another format it gives its first frame."""
    key = _key(item)
    try:
        source = item if isinstance(item, str) else item["bytes"]
        if path is not None:
            folder = os.path.dirname(path)
            if folder:
                os.makedirs(folder, exist_ok=True)
        chosen = format or (_format_of(path) if path is not None else "jpeg")
        animation = _animation_of(source, chosen) if chosen else None
        if animation is not None:
            output = _caption_frames(animation, texts, chosen, quality, path)
            return {"key": key, "output": output} if path is None else {"key": key, "path": path}
        with Image.open(source, orient=orient) as image:
            for options in texts:
                image.draw_text(**options)
            if chosen and _lib.vantle_writes_animation(1, chosen.encode()):  # a GIF of one frame, as the command writes it
                with AnimationWriter(path, format=chosen, loop=-1) as out:
                    out.add(image, 0)
                    output = out.finish() if path is None else None
                return {"key": key, "output": output} if path is None else {"key": key, "path": path}
            if path is None:
                return {"key": key, "output": image.encode(format or "jpeg", quality=quality, compact=compact)}
            image.save(path, format=format, quality=quality, compact=compact)
            return {"key": key, "path": path}
    except Exception as e:  # whatever goes wrong with one item fails that item alone
        return {"key": key, "error": str(e) or type(e).__name__}


def _output_name(output: str, name_of_input: str, format: Optional[str]) -> str:
    """The output of one input, named by the library as the command's
    --output-dir (a folder) or --output (a pattern, with braces) names it."""
    pointer = _lib.vantle_output_name(os.fsencode(name_of_input), os.fsencode(output), int("{" in output),
                                      format.encode() if format else None)
    if not pointer:
        raise ValueError(_lib.vantle_last_error().decode("utf-8", "replace"))
    try:
        return os.fsdecode(ctypes.string_at(pointer))
    finally:
        _lib.vantle_free(pointer)


def plan_outputs(items: Sequence[Item], output: str, format: Optional[str] = None) -> List[str]:
    """Every item's output path, checked before any work as the command
    checks its run; ValueError for a run the command would refuse."""
    if not isinstance(output, str) or not output:
        raise TypeError("output must be a folder or a pattern, not %r" % (output,))
    paths = []
    for item in items:
        name = _key(item)
        if not isinstance(name, str) or not name:
            raise ValueError("an item written to output needs a path or a \"key\" to name its output: %r"
                             % (item if isinstance(item, str) else {k: v for k, v in item.items() if k != "bytes"},))
        path = _output_name(output, name, format)
        if format is None and _format_of(path) is None:
            raise ValueError("cannot tell what to write to %s: the library writes png, jpeg, bmp, webp and gif; name "
                             "it .png, .jpg, .jpeg, .bmp, .webp or .gif, or give format=" % path)
        paths.append(path)
    seen: Dict[str, int] = {}
    inputs = {os.path.normpath(item) for item in items if isinstance(item, str)}
    for i, path in enumerate(paths):
        place = os.path.normpath(path)
        if place in seen:
            raise ValueError("%s would be written twice: by the items %r and %r"
                             % (path, _key(items[seen[place]]), _key(items[i])))
        if place in inputs:
            raise ValueError("%s is an input of this run: name the outputs elsewhere" % path)
        seen[place] = i
    return paths


def caption(items: Sequence[Item], texts: Sequence[Dict[str, Any]], format: Optional[str] = None,
            quality: Optional[int] = None, compact: Optional[bool] = None, client: Any = None,
            partitions: Optional[int] = None, orient: bool = True,
            output: Optional[str] = None) -> List[Dict[str, Any]]:
    """caption_one for every input, in their order: through client.map on a
    distributed Client when one is given, else through a dask.bag on the
    scheduler dask is set to use. Without output, format is that of the bytes
    returned (JPEG by default); with output, each result is written where its
    task runs, in format, else by its output's extension."""
    items = list(items)
    options = {"texts": list(texts), "format": format if output is not None else format or "jpeg",
               "quality": quality, "compact": compact, "orient": orient}
    paths: List[Optional[str]] = [None] * len(items)
    if output is not None:
        paths = list(plan_outputs(items, output, format))
    if client is not None:
        return client.gather(client.map(_caption_pair, list(zip(items, paths)), pure=False, **options))
    import dask.bag

    bag = dask.bag.from_sequence(list(zip(items, paths)), npartitions=partitions or min(len(items), 64) or 1)
    return bag.map(_caption_pair, **options).compute()


def _caption_pair(pair: Any, **options: Any) -> Dict[str, Any]:
    item, path = pair
    return caption_one(item, path=path, **options)
