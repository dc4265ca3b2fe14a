# Builds the front end into FRONTEND_OUT and lists its files in FRONTEND_QRC.
# Run by the build with -DFRONTEND_DIR=... -DFRONTEND_OUT=... -DFRONTEND_QRC=...
# -DNIMBREL_VERSION=... (the project version, which the pages show first).
if(NOT EXISTS ${FRONTEND_DIR}/node_modules)
  execute_process(COMMAND npm ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${FRONTEND_DIR} COMMAND_ERROR_IS_FATAL ANY)
endif()
file(REMOVE_RECURSE ${FRONTEND_OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E env NIMBREL_FRONTEND_OUT=${FRONTEND_OUT}
    NIMBREL_VERSION=${NIMBREL_VERSION} npm run --silent build
  WORKING_DIRECTORY ${FRONTEND_DIR} COMMAND_ERROR_IS_FATAL ANY)

file(GLOB_RECURSE files RELATIVE ${FRONTEND_OUT} ${FRONTEND_OUT}/*)
list(SORT files)
set(qrc "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/nimbrel-frontend\">\n")
foreach(f IN LISTS files)
  string(APPEND qrc "  <file alias=\"${f}\">${FRONTEND_OUT}/${f}</file>\n")
endforeach()
string(APPEND qrc "</qresource>\n</RCC>\n")
file(WRITE ${FRONTEND_QRC} "${qrc}")
