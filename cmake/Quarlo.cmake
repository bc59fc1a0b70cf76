# One module is one library target built from src/*.cpp and src/*/*.cpp (public headers under
# include/<module>/), with unit tests from tests/*.cpp and tests/*/*.cpp (but tests/integration/)
# and integration tests from tests/integration/*.cpp and tests/integration/*/*.cpp; tests of a
# folder of src/ sit in the folder of that name. New files are picked up without editing CMake.
# A module with src/main.cpp is a program: the library is then <name>_core and
# the executable <name> links it.
#
#   quarlo_module(NAME <name> [DEPS <targets>...] [PCH <headers>...] [TEST_DEPS <targets>...])
function(quarlo_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;PCH;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*/*.cpp)
  set(main ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
  set(prog "")
  if(EXISTS ${main})
    list(REMOVE_ITEM srcs ${main})
    set(prog ${M_NAME})
    set(M_NAME ${M_NAME}_core)
  endif()
  if(srcs)
    add_library(${M_NAME} STATIC ${srcs})
    target_include_directories(${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
    if(M_PCH)
      target_precompile_headers(${M_NAME} PRIVATE ${M_PCH})
    endif()
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
  if(prog)
    add_executable(${prog} ${main})
    target_link_libraries(${prog} PRIVATE ${M_NAME})
    target_include_directories(${prog} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    if(M_PCH AND srcs)
      target_precompile_headers(${prog} REUSE_FROM ${M_NAME})
    endif()
  endif()
  if(QUARLO_TESTS)
    set(pch_from "")
    if(M_PCH AND srcs)
      set(pch_from ${M_NAME})
    endif()
    quarlo_tests(${M_NAME} unit ${CMAKE_CURRENT_SOURCE_DIR}/tests "${pch_from}" ${M_TEST_DEPS})
    quarlo_tests(${M_NAME} integration ${CMAKE_CURRENT_SOURCE_DIR}/tests/integration "${pch_from}" ${M_TEST_DEPS})
  endif()
endfunction()

# `pch_from`: a library whose precompiled header the tests reuse, or empty.
function(quarlo_tests module label dir pch_from)
  file(GLOB tsrcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*/*.cpp)
  file(GLOB integration CONFIGURE_DEPENDS ${dir}/integration/*.cpp)
  if(integration)
    list(REMOVE_ITEM tsrcs ${integration})
  endif()
  if(NOT tsrcs)
    return()
  endif()
  set(exe ${module}_${label}_tests)
  add_executable(${exe} ${tsrcs})
  target_link_libraries(${exe} PRIVATE ${module} ${ARGN} GTest::gmock GTest::gtest_main)
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${dir})
  target_compile_definitions(${exe} PRIVATE QUARLO_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                           QUARLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(pch_from)
    target_precompile_headers(${exe} REUSE_FROM ${pch_from})
  endif()
  # A test file's `using namespace` stays in force for the files after it in its batch: GoogleMock
  # read after a namespace with its own `testing` would be ambiguous, so each batch reads it first.
  set_target_properties(${exe} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE "#include <gmock/gmock.h>")
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()


# With QUARLO_UNITY, a file whose file-local names (anonymous namespace, static) clash with those of
# another file of its target compiles alone. Paths are relative to the calling module's folder.
function(quarlo_unity_alone)
  foreach(f ${ARGN})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
