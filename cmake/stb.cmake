# The library guards known faults of one release of stb's decoder (the
# libstb-dev headers of Debian bookworm). A different release may fix some of
# them or bring others, so the build stops until the guards have been reviewed
# against it.
option(VANTLE_ALLOW_UNREVIEWED_STB "Build with stb headers the decoder guards were not reviewed against" OFF)

set(_reviewed
  stb_image.h 91f435e0fc6a620018b878b9859c74dff60d28046f87e649191ad6f35a98c722
  stb_image_write.h cbd5f0ad7a9cf4468affb36354a1d2338034f2c12473cf1a8e32053cb6914a05
  stb_truetype.h a34d8d536ce7c11b9163ab2d524721c1f4df1452cce6595c4f11d3048384f925)

while(_reviewed)
  list(POP_FRONT _reviewed _header _want)
  file(SHA256 "${STB_INCLUDE_DIR}/stb/${_header}" _got)
  if(NOT _got STREQUAL _want)
    if(VANTLE_ALLOW_UNREVIEWED_STB)
      message(WARNING "vantle: ${STB_INCLUDE_DIR}/stb/${_header} is not the reviewed release (SHA-256 ${_got})")
    else()
      message(FATAL_ERROR "vantle: ${STB_INCLUDE_DIR}/stb/${_header} is not the release the decoder guards "
        "were reviewed against (SHA-256 ${_got}, expected ${_want}). Review the guards in src/codecs/decoder_guards.cpp "
        "against it and update cmake/stb.cmake, or configure with -DVANTLE_ALLOW_UNREVIEWED_STB=ON.")
    endif()
  endif()
endwhile()
