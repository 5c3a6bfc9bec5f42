# rz_library(<target> DEPS <libs...>)
#   A library from src/**/*.cpp (src/bin excluded) with public include/.
# rz_tests: see below. concurrency_tests is what the ThreadSanitizer build
# (RZ_TSAN) builds before `ctest -L concurrency`.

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

# rz_tests(<target> DEPS <libs...> [CONCURRENT] [SOAK <gtest filter>])
#   GoogleTest programs from tests/**/*.cpp, each test registered with CTest.
#   Tests under tests/jack/ (those that start a JACK server) form a second
#   program, <target>_jack, whose tests run one at a time with nothing else
#   beside them (RUN_SERIAL): a dummy JACK server misses periods when the
#   machine is busy, and the machine holds at most eight JACK servers at once.
#   Those carry the label "jack" and stay out of the ThreadSanitizer build,
#   which cannot see JACK's own synchronisation. CONCURRENT gives the other
#   program the label "concurrency" (the ThreadSanitizer build runs those) and
#   adds it to concurrency_tests. The tests SOAK names (long runs: thousands
#   of reconnects, every frame of a day) carry the label "soak" as well, so
#   that a run by hand can leave them out (ctest -LE soak); they are scheduled
#   first, being the longest.
function(rz_tests target)
  if(NOT RZ_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "CONCURRENT" "SOAK" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  set(jack_sources ${sources})
  list(FILTER sources EXCLUDE REGEX "/tests/jack/")
  # The shared support code (tests/*_test_support/) goes into both programs.
  list(FILTER jack_sources INCLUDE REGEX "/tests/(jack|[a-z_]*test_support)/")
  if(sources)
    rz_test_program(${target} "${sources}" "${ARG_DEPS}" "${ARG_CONCURRENT}" "" "" "${ARG_SOAK}")
  endif()
  set(jack_tests ${jack_sources})
  list(FILTER jack_tests INCLUDE REGEX "/tests/jack/")
  if(jack_tests AND RZ_JACK_TESTS)
    rz_test_program(${target}_jack "${jack_sources}" "${ARG_DEPS}" "${ARG_CONCURRENT}" jack "RUN_SERIAL;TRUE" "")
  endif()
endfunction()

function(rz_test_program target sources deps concurrent label extra_properties soak)
  add_executable(${target} ${sources})
  # Each test program sees its own tests/ first, then the support shared by all in common/tests.
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src
                                               ${PROJECT_SOURCE_DIR}/common/tests)
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    RZ_PYTHON="${RZ_PYTHON}"
    RZ_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  set(labels ${label})
  if(NOT label AND concurrent)
    set(labels concurrency)
    add_dependencies(concurrency_tests ${target})
  endif()
  set(filter "")
  if(soak)
    set(filter TEST_FILTER "-${soak}")
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      TEST_FILTER ${soak}
      TEST_LIST ${target}_soak_tests
      PROPERTIES TIMEOUT 300 COST 10000 ${extra_properties})
    # Discovery sets one value per property, so the labels (a list) are set
    # by a file CTest reads after the discovered tests.
    set(soak_labels ${labels} soak)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_soak_labels.cmake)
    file(WRITE ${labels_file}
      "foreach(test IN LISTS ${target}_soak_tests)\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${soak_labels}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  set(properties TIMEOUT 300 ${extra_properties})
  if(labels)
    list(APPEND properties LABELS ${labels})
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    ${filter}
    PROPERTIES ${properties})
endfunction()
