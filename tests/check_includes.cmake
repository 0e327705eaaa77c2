# The wings' includes run one way (src/README.md): each file's quoted includes
# against what its folder may not include.
#   cmake -DSRC=<src> -P check_includes.cmake
set(_refused
  "codecs/jpeg" "^(module\\.h|vantle\\.|text/|files/|codecs/png/|codecs/webp/|codecs/gif/)"
  "codecs/png" "^(module\\.h|vantle\\.|text/|files/|codecs/jpeg/|codecs/webp/|codecs/gif/)"
  "codecs/webp" "^(module\\.h|vantle\\.|text/|files/|codecs/jpeg/|codecs/png/|codecs/gif/)"
  "codecs/gif" "^(module\\.h|vantle\\.|text/|files/|codecs/jpeg/|codecs/png/|codecs/webp/)"
  "codecs" "^(module\\.h|vantle\\.|text/|files/)"
  "text" "^(vantle\\.cpp|files/)"
  "files" "^(vantle\\.cpp|text/)")
set(_faults 0)
file(GLOB_RECURSE _files RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.c ${SRC}/*.cpp)
foreach(_file ${_files})
  get_filename_component(_folder ${_file} DIRECTORY)
  set(_rules ${_refused})
  set(_pattern "")
  while(_rules)
    list(POP_FRONT _rules _dir _refuse)
    if(_folder STREQUAL _dir)
      set(_pattern ${_refuse})
      break()
    endif()
  endwhile()
  if(NOT _pattern)
    continue()
  endif()
  file(STRINGS ${SRC}/${_file} _lines REGEX "^#include \"")
  foreach(_line ${_lines})
    string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" _included "${_line}")
    if(_included MATCHES "${_pattern}")
      message(SEND_ERROR "src/${_file} includes ${_included}, which its folder may not")
      math(EXPR _faults "${_faults} + 1")
    endif()
  endforeach()
endforeach()
if(_faults)
  message(FATAL_ERROR "${_faults} include(s) against the direction")
endif()
