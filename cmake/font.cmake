# Embeds a TrueType font into the library as a byte array.
#
# VANTLE_FONT names the file. The reference is Caladea-Regular.ttf 1.002
# (58,964 bytes); exact layout values hold only with it. Without a path the
# build falls back to Debian's fonts-crosextra-caladea, a later revision with
# other metrics, and says so.

set(VANTLE_FONT "" CACHE FILEPATH "TrueType font to embed (the reference Caladea-Regular.ttf)")

set(_reference_sha256 d2f6cad33f191e65b68bd74e6d4f7708080a41b32db635866109df3090265d91)
set(_reference_size 58964)
set(_fallback_font /usr/share/fonts/truetype/crosextra/Caladea-Regular.ttf)

if(VANTLE_FONT)
  get_filename_component(_font "${VANTLE_FONT}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
  if(NOT EXISTS "${_font}")
    message(FATAL_ERROR "vantle: VANTLE_FONT=${VANTLE_FONT} does not exist")
  endif()
elseif(EXISTS "${_fallback_font}")
  set(_font "${_fallback_font}")
  message(WARNING "vantle: no VANTLE_FONT given; embedding ${_font} (fonts-crosextra-caladea), "
    "a later revision of Caladea whose metrics differ from the reference: layout values will not "
    "match it and the tests that depend on them are skipped")
else()
  message(FATAL_ERROR "vantle: no font to embed: pass -DVANTLE_FONT=/path/to/Caladea-Regular.ttf "
    "or install fonts-crosextra-caladea")
endif()

file(SIZE "${_font}" _size)
file(SHA256 "${_font}" _sha256)
if(_size EQUAL _reference_size AND _sha256 STREQUAL _reference_sha256)
  set(VANTLE_REFERENCE_FONT 1)
  message(STATUS "vantle: embedding the reference font ${_font} (${_size} bytes, SHA-256 ${_sha256})")
else()
  set(VANTLE_REFERENCE_FONT 0)
  if(VANTLE_FONT)
    message(WARNING "vantle: ${_font} (${_size} bytes, SHA-256 ${_sha256}) is not the reference "
      "Caladea-Regular.ttf 1.002; embedding it anyway: layout values will differ and the tests "
      "that depend on them are skipped")
  endif()
endif()

set(VANTLE_FONT_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
set(_inc "${VANTLE_FONT_INCLUDE_DIR}/vantle_font.inc")
file(READ "${_font}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
file(CONFIGURE OUTPUT "${_inc}" CONTENT "// Generated from ${_font}\n${_bytes}\n" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_font}")
