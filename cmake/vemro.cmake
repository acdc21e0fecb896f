# One static library per folder, target vemro_<name>, includes rooted at src/.
# Its sources are the folder's .cpp files (main.cpp aside), so that several
# people can add files to one folder without touching its CMakeLists.txt.
#
#   vemro_library(<name> DEPS <what its headers need> PRIVATE <what only its sources need>)
#
# A library sees the headers of its own folder and of the libraries it
# declares, nothing else: each folder gets an include root of its own that
# holds only that folder, and the roots travel with the link declarations.
# An include of an undeclared (or higher) library is therefore not found,
# and a PRIVATE dependency does not reach the library's users.
function(vemro_include_root name out)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  if(NOT EXISTS ${root}/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

function(vemro_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE" ${ARGN})
  vemro_include_root(${name} root)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(vemro_${name} STATIC ${sources})
    target_include_directories(vemro_${name} PUBLIC ${root})
    target_link_libraries(vemro_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE})
  else()
    if(ARG_PRIVATE)
      message(FATAL_ERROR "vemro_${name} has no sources: its dependencies are all DEPS")
    endif()
    add_library(vemro_${name} INTERFACE)
    target_include_directories(vemro_${name} INTERFACE ${root})
    target_link_libraries(vemro_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One GoogleTest program per folder, <name>_test, from the folder's .cpp
# files; every test case is its own ctest entry. PROPERTIES go to every
# case (a RESOURCE_LOCK for tests that share a fixed port, say). A test sees
# tests/ (its harnesses and support/) and the headers of what it declares.
function(vemro_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_test ${sources})
  if(VEMRO_UNITY_TESTS GREATER 1)
    # Each test file reads the same large headers (GoogleTest, the JSON
    # library, the hub's own) and compiles the same templates again: a
    # few files compiled as one pay for that once.
    set_target_properties(${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEMRO_UNITY_TESTS})
  endif()
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# One Google Benchmark program per folder, <name>_bench. With the tests it
# also runs once, on small inputs and briefly (bench/smoke.hpp), as a test of
# its own: a benchmark that no longer runs is seen at once.
function(vemro_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_bench ${sources})
  target_include_directories(${name}_bench PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  if(VEMRO_TESTS)
    add_test(NAME ${name}_bench COMMAND ${name}_bench --benchmark_min_time=0.01)
    set_tests_properties(${name}_bench PROPERTIES ENVIRONMENT VEMRO_BENCH_SMOKE=1 TIMEOUT 120 LABELS bench)
  endif()
endfunction()
