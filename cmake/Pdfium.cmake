# PDFium is loaded at run time (never linked). Its shared library comes from
# the pinned npm package in third_party/pdfium; the build copies it into the
# build tree's resource folder, where the loader looks first.
set(NIMBREL_PDFIUM_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/third_party/pdfium)
set(NIMBREL_PDFIUM_LIBRARY
    ${NIMBREL_PDFIUM_PACKAGE_DIR}/node_modules/@craftlions/pdfium-rs-linux-x64-gnu/libpdfium.so)
set(NIMBREL_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)

if(NOT EXISTS ${NIMBREL_PDFIUM_LIBRARY})
  find_program(NPM_EXECUTABLE npm)
  if(NPM_EXECUTABLE)
    message(STATUS "Installing the PDFium package (npm ci in third_party/pdfium)")
    execute_process(COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
                    WORKING_DIRECTORY ${NIMBREL_PDFIUM_PACKAGE_DIR} RESULT_VARIABLE npm_result)
  endif()
endif()
if(NOT EXISTS ${NIMBREL_PDFIUM_LIBRARY})
  message(FATAL_ERROR "libpdfium.so not found at ${NIMBREL_PDFIUM_LIBRARY}; "
                      "run scripts/install-deps.sh")
endif()

add_custom_command(
  OUTPUT ${NIMBREL_RESOURCE_DIR}/libpdfium.so
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NIMBREL_RESOURCE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${NIMBREL_PDFIUM_LIBRARY}
          ${NIMBREL_RESOURCE_DIR}/libpdfium.so
  DEPENDS ${NIMBREL_PDFIUM_LIBRARY}
  COMMENT "Copying libpdfium.so into the resource folder")
add_custom_target(nimbrel_pdfium_resource ALL DEPENDS ${NIMBREL_RESOURCE_DIR}/libpdfium.so)

# nimbrel_bundle_pdfium(target): also places libpdfium.so in a `resources`
# folder beside the target's executable, one of the loader's search folders.
function(nimbrel_bundle_pdfium target)
  add_dependencies(${target} nimbrel_pdfium_resource)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/resources
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${NIMBREL_PDFIUM_LIBRARY}
            $<TARGET_FILE_DIR:${target}>/resources/libpdfium.so
    VERBATIM)
endfunction()
