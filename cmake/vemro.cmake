# vemro_library(name SOURCES ... DEPS ...): one static library per folder,
# target vemro_<name>, includes rooted at src/.
function(vemro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vemro_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vemro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vemro_${name} PUBLIC ${ARG_DEPS})
endfunction()

# vemro_test(name SOURCES ... DEPS ...): one GoogleTest program per folder;
# every test case is its own ctest entry.
function(vemro_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# vemro_bench(name SOURCES ... DEPS ...): one Google Benchmark program per folder.
function(vemro_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_include_directories(${name}_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
