# Shared helpers for the components' CMakeLists.txt files.

set(TAVRINE_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Debian's own python3, which has python3-protobuf and python3-websockets")

# Tests labelled "tsan" are also built into the ThreadSanitizer target.
add_custom_target(tsan_tests)

# tavrine_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                  [TIMEOUT <seconds>])
# Builds one GoogleTest executable and registers each of its tests with CTest.
function(tavrine_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # "slow": the test does much work by design (encoder churn, long runs), which
  # a busy machine stretches the most; it gets ten minutes.
  if("slow" IN_LIST T_LABELS AND T_TIMEOUT LESS 600)
    set(T_TIMEOUT 600)
  endif()
  # The sanitizers run the code several times slower; the tests' own limits
  # grow by the same factor (test_support/wait_limits.h).
  if(TAVRINE_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
  endif()
  # "serial": the test loads the machine itself, so it runs alone.
  set(serial FALSE)
  if("serial" IN_LIST T_LABELS)
    set(serial TRUE)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
      TAVRINE_PYTHON="${TAVRINE_PYTHON}"
      TAVRINE_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT}
                 RUN_SERIAL ${serial}
                 ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
  # The labels are set once the tests are known, by a file CTest reads after
  # the discovered list: passed with the properties above, a second label
  # would be read as the name of another property.
  if(T_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# tavrine_add_bench(<name> SOURCES <files...> [LIBS <targets...>])
function(tavrine_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  # ratio_reporter.h: each benchmark against its baseline from the same run.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench/common)
endfunction()

# tavrine_add_tests(<prefix> [LIBS <targets...>] [TIMEOUT <seconds>])
# Builds the tests/*_test.cpp files of the calling component into a few test
# programs and registers each of their tests with CTest. A test file that
# contains a line
#   // test-labels: tsan slow
# gets those CTest labels; "tsan" also runs it under ThreadSanitizer, and
# "serial" runs it alone. Files with the same labels share one program,
# <prefix>_tests[_<label>...]: linking one program per file cost most of the
# build's time and disk. tavrine_test_target() names the program of a file.
# Helper sources shared by several tests of the component go in
# tests/support/*.cpp; helpers other components or benchmarks use go in the
# root's test_support/ folder (tavrine_test_support) or in a testing library
# of their component included by folder (platform/testing/), never in a
# tests/ folder.
function(tavrine_add_tests prefix)
  cmake_parse_arguments(A "" "TIMEOUT" "LIBS" ${ARGN})
  file(GLOB test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(support_files)
    add_library(${prefix}_test_support STATIC ${support_files})
    target_link_libraries(${prefix}_test_support PUBLIC ${A_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    target_include_directories(${prefix}_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    # Private: each test program defines these for its own component.
    target_compile_definitions(${prefix}_test_support PRIVATE
        TAVRINE_PYTHON="${TAVRINE_PYTHON}"
        TAVRINE_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND A_LIBS ${prefix}_test_support)
  endif()
  set(programs "")
  foreach(file IN LISTS test_files)
    get_filename_component(stem ${file} NAME_WE)
    file(STRINGS ${file} label_line REGEX "^// test-labels:" LIMIT_COUNT 1)
    set(labels "")
    if(label_line)
      string(REGEX REPLACE "^// test-labels:[ ]*" "" labels "${label_line}")
      string(REGEX REPLACE " +" ";" labels "${labels}")
      list(SORT labels)
    endif()
    set(program ${prefix}_tests)
    foreach(label IN LISTS labels)
      string(APPEND program "_${label}")
    endforeach()
    if(NOT program IN_LIST programs)
      list(APPEND programs ${program})
      set(${program}_labels "${labels}")
    endif()
    list(APPEND ${program}_files ${file})
    set_property(GLOBAL PROPERTY TAVRINE_TEST_TARGET_${prefix}_${stem} ${program})
  endforeach()
  set(timeout_arg "")
  if(A_TIMEOUT)
    set(timeout_arg TIMEOUT ${A_TIMEOUT})
  endif()
  foreach(program IN LISTS programs)
    tavrine_add_test(${program} SOURCES ${${program}_files} LIBS ${A_LIBS} LABELS ${${program}_labels} ${timeout_arg})
    target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endforeach()
endfunction()

# tavrine_test_target(<prefix> <file stem> <out variable>)
# The test program that tavrine_add_tests(<prefix>) built tests/<file stem>.cpp into.
function(tavrine_test_target prefix stem out)
  get_property(program GLOBAL PROPERTY TAVRINE_TEST_TARGET_${prefix}_${stem})
  if(NOT program)
    message(FATAL_ERROR "no test file ${stem}.cpp for ${prefix}")
  endif()
  set(${out} ${program} PARENT_SCOPE)
endfunction()
