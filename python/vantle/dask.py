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
bad file fails only itself.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Union

from . import Error, Image

Item = Union[str, Dict[str, Any]]


def caption_one(item: Item, texts: Sequence[Dict[str, Any]], format: str = "jpeg", quality: Optional[int] = None,
                compact: Optional[bool] = None, orient: bool = True) -> Dict[str, Any]:
    """Draws the texts (each the keyword arguments of Image.draw_text) on one
    input, upright unless orient=False, and encodes it."""
    key = item if isinstance(item, str) else item.get("key")
    try:
        source = item if isinstance(item, str) else item["bytes"]
        with Image.open(source, orient=orient) as image:
            for options in texts:
                image.draw_text(**options)
            return {"key": key, "output": image.encode(format, quality=quality, compact=compact)}
    except (Error, OSError, KeyError, TypeError, ValueError) as e:
        return {"key": key, "error": str(e)}


def caption(items: Sequence[Item], texts: Sequence[Dict[str, Any]], format: str = "jpeg",
            quality: Optional[int] = None, compact: Optional[bool] = None, client: Any = None,
            partitions: Optional[int] = None, orient: bool = True) -> List[Dict[str, Any]]:
    """caption_one for every input, in their order: through client.map on a
    distributed Client when one is given, else through a dask.bag on the
    scheduler dask is set to use."""
    options = {"texts": list(texts), "format": format, "quality": quality, "compact": compact, "orient": orient}
    if client is not None:
        return client.gather(client.map(caption_one, list(items), pure=False, **options))
    import dask.bag

    bag = dask.bag.from_sequence(list(items), npartitions=partitions or min(len(items), 64) or 1)
    return bag.map(caption_one, **options).compute()
