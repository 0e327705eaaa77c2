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
bad file, or any exception while making it, fails only itself.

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

from . import Image
from ._lib import lib as _lib

Item = Union[str, Dict[str, Any]]


def _key(item: Item) -> Any:
    return item if isinstance(item, str) else item.get("key") if isinstance(item, dict) else None


def caption_one(item: Item, texts: Sequence[Dict[str, Any]], format: Optional[str] = "jpeg",
                quality: Optional[int] = None, compact: Optional[bool] = None, orient: bool = True,
                path: Optional[str] = None) -> Dict[str, Any]:
    """Draws the texts (each the keyword arguments of Image.draw_text) on one
    input, upright unless orient=False, and encodes it, or writes it to path
    (its folders made) when one is given."""
    key = _key(item)
    try:
        source = item if isinstance(item, str) else item["bytes"]
        with Image.open(source, orient=orient) as image:
            for options in texts:
                image.draw_text(**options)
            if path is None:
                return {"key": key, "output": image.encode(format or "jpeg", quality=quality, compact=compact)}
            folder = os.path.dirname(path)
            if folder:
                os.makedirs(folder, exist_ok=True)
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
        if format is None and _lib.vantle_format_of_path(os.fsencode(path)) is None:
            raise ValueError("cannot tell what to write to %s: the library writes png, jpeg, bmp and webp; name it "
                             ".png, .jpg, .jpeg, .bmp or .webp, or give format=" % path)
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
