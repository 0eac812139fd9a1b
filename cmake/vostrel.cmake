# One library per source folder. Sources are picked up by pattern so that a
# new concern is a new file, not a build edit:
#   NAME.cpp        library source
#   NAME_test.cpp   unit test (one executable per file, label "unit")
#   NAME_itest.cpp  integration test: tmux, child processes, sockets (label "integration")
#   main.cpp        left to the folder's own program target
set(VOSTREL_TESTBIN_DIR "${CMAKE_BINARY_DIR}/testbin")
set(VOSTREL_BIN_DIR "${CMAKE_BINARY_DIR}/bin")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${VOSTREL_BIN_DIR}")

function(vostrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "(_test|_itest|/main)\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(VOSTREL_TESTS)
    vostrel_tests(${name} ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# Builds one test executable per *_test.cpp / *_itest.cpp in the current folder.
function(vostrel_tests prefix)
  set(deps ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*_itest.cpp")
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(exe "${prefix}_${stem}")
    add_executable(${exe} ${t})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
    target_link_libraries(${exe} PRIVATE ${deps} vostrel_testing GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      VOSTREL_TESTBIN_DIR="${VOSTREL_TESTBIN_DIR}"
      VOSTREL_BIN_DIR="${VOSTREL_BIN_DIR}"
      VOSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(t MATCHES "_itest\\.cpp$")
      set(label integration)
    else()
      set(label unit)
    endif()
    # Claude Code's config folder, when the developer has one, is never a
    # test's: the launch would seed its files there.
    gtest_discover_tests(${exe} PROPERTIES LABELS ${label} ENVIRONMENT_MODIFICATION "CLAUDE_CONFIG_DIR=unset:"
      DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
  endforeach()
endfunction()
