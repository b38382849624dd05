# Writes what `PROGRAM completion COMPLETION_SHELL` prints to OUTPUT.
#   cmake -DPROGRAM=... -DCOMPLETION_SHELL=bash -DOUTPUT=... -P completion.cmake
execute_process(
  COMMAND "${PROGRAM}" completion "${COMPLETION_SHELL}"
  OUTPUT_FILE "${OUTPUT}.tmp"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "${PROGRAM} completion ${COMPLETION_SHELL} failed: ${status}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
