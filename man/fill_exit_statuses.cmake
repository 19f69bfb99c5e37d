# cmake -DROWS_PROGRAM=... -DPAGE=... -DOUTPUT=... -P fill_exit_statuses.cmake
# Writes PAGE to OUTPUT with its placeholder line replaced by the rows ROWS_PROGRAM prints.
# A page without exactly one placeholder, or a program that fails, fails the build rather
# than install a manual without its exit statuses.
set(placeholder ".\\\" The rows of the updater's exit-status table are put here at build time.\n")
execute_process(COMMAND ${ROWS_PROGRAM} OUTPUT_VARIABLE rows RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR rows STREQUAL "")
  message(FATAL_ERROR "${ROWS_PROGRAM} failed (${result})")
endif()
file(READ ${PAGE} page)
string(REPLACE "${placeholder}" "" without "${page}")
string(LENGTH "${page}" with_length)
string(LENGTH "${without}" without_length)
string(LENGTH "${placeholder}" placeholder_length)
math(EXPR removed "${with_length} - ${without_length}")
if(NOT removed EQUAL placeholder_length)
  message(FATAL_ERROR "${PAGE}: needs exactly one line \"${placeholder}\"")
endif()
string(REPLACE "${placeholder}" "${rows}" page "${page}")
file(WRITE ${OUTPUT} "${page}")
