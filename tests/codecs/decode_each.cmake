# Runs the example program's `add` on every file in DIR: each must be refused
# or drawn cleanly (the test's timeout bounds the time), never crash.
file(GLOB files "${DIR}/*")
foreach(f IN LISTS files)
  if(f MATCHES "README")
    continue()
  endif()
  execute_process(COMMAND "${CLI}" add "${f}" "${OUT}" "hostile" RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 5)
  if(NOT (rc EQUAL 0 OR rc EQUAL 1))
    message(FATAL_ERROR "${f}: ${rc} ${err}")
  endif()
  message(STATUS "${f}: ${err}")
endforeach()
