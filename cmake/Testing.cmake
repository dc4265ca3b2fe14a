# nimbrel_add_test(NAME name SOURCES ... LIBS ...)
# One GoogleTest binary per module, discovered by CTest. Tests run with the
# module's source folder as working directory so fixtures in testdata/ are found.
function(nimbrel_add_test)
  if(NOT NIMBREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main nimbrel_warnings)
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "NIMBREL_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
