"""The shared library and the prototypes of its functions.

It is the copy installed beside this package when there is one, else the
system's, found as ctypes finds libraries (the loader's own search, which
LD_LIBRARY_PATH is part of). Calls through ctypes.CDLL release the
interpreter lock, so threads draw in parallel.
"""

import ctypes
import ctypes.util
import os
from ctypes import POINTER, c_char_p, c_float, c_int, c_int64, c_size_t, c_uint8, c_uint32, c_void_p

SONAME = "libvantle.so.0"


def _load() -> ctypes.CDLL:
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    candidates = [beside] if os.path.exists(beside) else []
    found = ctypes.util.find_library("vantle")
    candidates += [found] if found else []
    candidates.append(SONAME)
    errors = []
    for name in candidates:
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            errors.append(str(e))
    raise ImportError("vantle: cannot load the library (%s); install it, or put its folder on LD_LIBRARY_PATH"
                      % "; ".join(errors))


class Metrics(ctypes.Structure):
    _fields_ = [(name, c_int) for name in ("pixel_height", "fits", "lines", "width", "height",
                                            "ink_left", "ink_top", "ink_right", "ink_bottom")]


class AnimationInfo(ctypes.Structure):
    _fields_ = [(name, c_int) for name in ("width", "height", "frame_count", "loop_count")] + [
        ("format", c_char_p), ("lossless", c_int)]


lib = _load()

_PROTOTYPES = {
    "vantle_last_error": (c_char_p, []),
    "vantle_last_errno": (c_int, []),
    "vantle_format_of_path": (c_char_p, [c_char_p]),
    "vantle_output_name": (c_void_p, [c_char_p, c_char_p, c_int, c_char_p]),
    "vantle_image_fields": (c_int, [c_void_p, c_char_p, POINTER(c_void_p), POINTER(c_size_t)]),
    "vantle_image_write": (c_int, [c_void_p, c_char_p, c_char_p, c_int, c_int, c_int, c_int, c_int, c_int, c_int,
                                   c_int]),
    "vantle_image_write_memory": (c_int, [c_void_p, c_char_p, c_int, c_int, c_int, c_int, c_int, c_int, c_int, c_int,
                                          POINTER(c_void_p), POINTER(c_size_t)]),
    "vantle_version": (c_char_p, []),
    "vantle_init": (c_int, []),
    "vantle_add": (c_int, [c_char_p, c_char_p, c_char_p, c_int, c_int, c_int, c_float, c_int, c_int, c_int]),
    "vantle_add_boxed": (c_int, [c_char_p, c_char_p, c_char_p, c_int, c_int, c_int] + [c_int] * 7),
    "vantle_centered": (c_int, [c_char_p, c_char_p, c_char_p, c_int, c_int, c_int, c_int]),
    "vantle_create": (c_int, [c_char_p, c_char_p] + [c_int] * 9),
    "vantle_image_load": (c_void_p, [c_char_p]),
    "vantle_image_open": (c_void_p, [c_char_p]),
    "vantle_image_load_memory": (c_void_p, [c_char_p, c_size_t]),
    "vantle_image_new": (c_void_p, [c_int, c_int, c_int, c_int, c_int]),
    "vantle_image_width": (c_int, [c_void_p]),
    "vantle_image_height": (c_int, [c_void_p]),
    "vantle_image_fill": (c_int, [c_void_p] + [c_int] * 7),
    "vantle_image_draw_text": (c_int, [c_void_p, c_char_p, c_int, c_int, c_int, c_float, c_int, c_int, c_int, c_int]),
    "vantle_measure_text": (c_int, [c_char_p, c_int, POINTER(c_int), POINTER(c_int)]),
    "vantle_find_missing_glyph": (c_int, [c_char_p, c_size_t, POINTER(c_size_t), POINTER(c_uint32)]),
    "vantle_image_text_box": (c_int, [c_void_p, c_char_p, c_int, c_int, c_int, c_int, POINTER(c_int64),
                                      POINTER(c_int64), POINTER(c_int), POINTER(c_int)]),
    "vantle_image_save_with": (c_int, [c_void_p, c_char_p, c_char_p, c_int, c_int]),
    "vantle_image_encode_with": (c_int, [c_void_p, c_char_p, c_int, c_int, POINTER(c_void_p), POINTER(c_size_t)]),
    "vantle_free": (None, [c_void_p]),
    "vantle_image_free": (None, [c_void_p]),
    "vantle_image_orientation": (c_int, [c_void_p]),
    "vantle_image_orient": (c_int, [c_void_p]),
    "vantle_image_flatten": (c_int, [c_void_p, c_int, c_int, c_int]),
    "vantle_image_keep_metadata": (c_int, [c_void_p, c_int, c_int]),
    "vantle_image_pixels": (POINTER(c_uint8), [c_void_p]),
    "vantle_image_from_rgba": (c_void_p, [c_void_p, c_int, c_int, c_size_t]),
    "vantle_text_new": (c_void_p, [c_char_p, c_int]),
    "vantle_text_free": (None, [c_void_p]),
    "vantle_text_set_color": (c_int, [c_void_p, c_int, c_int, c_int, c_float]),
    "vantle_text_set_placement": (c_int, [c_void_p, c_int, c_int, c_int]),
    "vantle_text_set_wrap": (c_int, [c_void_p, c_int]),
    "vantle_text_set_fit": (c_int, [c_void_p, c_int, c_int, c_int]),
    "vantle_text_set_spacing": (c_int, [c_void_p, c_int, c_int]),
    "vantle_text_set_outline": (c_int, [c_void_p, c_int, c_int, c_int, c_int]),
    "vantle_text_set_shadow": (c_int, [c_void_p, c_int, c_int, c_int, c_int, c_int, c_int, c_float]),
    "vantle_text_set_box": (c_int, [c_void_p, c_int, c_int, c_int, c_float, c_int]),
    "vantle_text_set_angle": (c_int, [c_void_p, c_float]),
    "vantle_text_set_tile": (c_int, [c_void_p, c_int, c_int]),
    "vantle_text_measure": (c_int, [c_void_p, POINTER(Metrics)]),
    "vantle_image_draw": (c_int, [c_void_p, c_void_p]),
    "vantle_animation_open": (c_void_p, [c_char_p]),
    "vantle_animation_open_memory": (c_void_p, [c_char_p, c_size_t]),
    "vantle_animation_get_info": (c_int, [c_void_p, POINTER(AnimationInfo)]),
    "vantle_animation_next": (c_void_p, [c_void_p, POINTER(c_int)]),
    "vantle_animation_free": (None, [c_void_p]),
    "vantle_animation_writer_new": (c_void_p, [c_char_p, c_char_p, c_int, c_int, c_int, c_void_p, c_int, c_int,
                                               c_int]),
    "vantle_animation_writer_add": (c_int, [c_void_p, c_void_p, c_int]),
    "vantle_animation_writer_finish": (c_int, [c_void_p, POINTER(c_void_p), POINTER(c_size_t)]),
    "vantle_animation_writer_free": (None, [c_void_p]),
    "vantle_animation_format_of_path": (c_char_p, [c_char_p]),
    "vantle_file_frame_count": (c_int, [c_char_p]),
    "vantle_writes_animation": (c_int, [c_int, c_char_p]),
}

for _name, (_result, _arguments) in _PROTOTYPES.items():
    _function = getattr(lib, _name)
    _function.restype = _result
    _function.argtypes = _arguments
