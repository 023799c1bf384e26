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

# zuvo_test_library(<target> <source> <folder> <name> [definitions...])
# A small shared object written in C for tests that load one: <folder>/<name>.so,
# exporting only what it marks visible, with the project's headers and threads.
function(zuvo_test_library target source outdir outname)
  add_library(${target} MODULE ${source})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${outname} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${outdir}
    C_VISIBILITY_PRESET hidden)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE ${ARGN})
  find_package(Threads REQUIRED)
  target_link_libraries(${target} PRIVATE Threads::Threads)
endfunction()
