# zuvo_add_test(NAME <target> LABEL <unit|e2e|gui> SOURCES ... LIBS ...)
# One GoogleTest executable; every test in it is registered with CTest under the label.
find_package(GTest REQUIRED)
include(GoogleTest)

function(zuvo_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()
