# rz_library(<target> DEPS <libs...>)
#   A library from src/**/*.cpp (src/bin excluded) with public include/.
# rz_tests(<target> DEPS <libs...> [CONCURRENT])
#   One GoogleTest executable from tests/*.cpp, each test registered with CTest.
#   CONCURRENT: its tests start threads or an executor. They get the CTest
#   label "concurrency" and the executable joins the target
#   `concurrency_tests`, which the ThreadSanitizer build (RZ_TSAN) builds and
#   runs with `ctest -L concurrency`. Mark every test executable that does.

add_custom_target(concurrency_tests)
function(rz_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/src/bin/")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(rz_tests target)
  cmake_parse_arguments(ARG "CONCURRENT" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  # Each test program sees its own tests/ first, then the support shared by all in common/tests.
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src
                                               ${PROJECT_SOURCE_DIR}/common/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    RZ_PYTHON="${RZ_PYTHON}"
    RZ_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  set(properties TIMEOUT 300)
  if(ARG_CONCURRENT)
    list(APPEND properties LABELS concurrency)
    add_dependencies(concurrency_tests ${target})
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
