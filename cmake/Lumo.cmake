# Helpers shared by the subsystem folders.

# The compile options of a test file. A test file is mostly the test
# framework's templates, and compiling them is most of the build: test files
# get a lighter optimisation and line tables only (a third less time), and in
# the address sanitizer build no undefined-behaviour checks of their own (they
# double its compile time). The code under test, in the libraries, keeps its
# own flags and checks.
function(lumo_test_compile_options name)
  target_compile_options(${name} PRIVATE -O1 -g1)
  if(LUMO_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# One precompiled header of the test framework and the standard headers the
# tests use most, made once and taken by every test executable: parsing them
# was about half of each test file's compile time. It is built with the test
# files' own options, which it must share to be used.
function(lumo_test_precompiled_header)
  set(_main ${CMAKE_BINARY_DIR}/lumo_test_pch_main.cpp)
  file(WRITE ${_main} "int main() { return 0; }\n")
  add_executable(lumo_test_pch ${_main})
  lumo_test_compile_options(lumo_test_pch)
  target_link_libraries(lumo_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(lumo_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <vector>)
endfunction()

# lumo_add_test(<name> LABEL <subsystem> SOURCES <files...> LIBS <targets...>
#               [PROPERTIES <ctest properties...>])
# Builds one GoogleTest executable and registers each of its tests with CTest,
# labelled with the subsystem folder so that `ctest -L <subsystem>` selects it.
# PROPERTIES go to every test of the executable.
function(lumo_add_test name)
  if(NOT LUMO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  lumo_test_compile_options(${name})
  target_precompile_headers(${name} REUSE_FROM lumo_test_pch)
  target_link_libraries(${name} PRIVATE ${T_LIBS} lumo_test_helpers GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# lumo_subsystem(<folder-label> TARGET <lib> [LIBS <deps...>] [TEST_LIBS <deps...>])
# One static library per subsystem folder: public headers in include/, the
# implementation in src/ (every *.cpp there is compiled), tests in tests/
# (each *_test.cpp becomes one test executable labelled with the folder).
function(lumo_subsystem label)
  cmake_parse_arguments(S "" "TARGET" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(_srcs)
    add_library(${S_TARGET} STATIC ${_srcs})
    target_include_directories(${S_TARGET}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${S_TARGET} PUBLIC ${S_LIBS} Threads::Threads)
  else()
    add_library(${S_TARGET} INTERFACE)
    target_include_directories(${S_TARGET} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${S_TARGET} INTERFACE ${S_LIBS})
  endif()
  if(NOT LUMO_BUILD_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    # The thread sanitizer build takes only the listed tests of a folder that
    # has a list (LUMO_TSAN_TESTS_<label>, root CMakeLists.txt).
    if(LUMO_TSAN AND DEFINED LUMO_TSAN_TESTS_${label} AND NOT _n IN_LIST LUMO_TSAN_TESTS_${label})
      continue()
    endif()
    lumo_add_test(${label}_${_n} LABEL ${label} SOURCES ${_t}
      LIBS ${S_TARGET} ${S_TEST_LIBS})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_include_directories(${label}_${_n} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
  endforeach()
endfunction()

# The libraries form one stack: each level may link only levels below it.
# LUMO_LIBRARY_LEVELS lists the levels from the bottom; a level holds one or
# more targets separated by commas. lumo_check_library_levels() fails the
# configure step when a library links a library of its own level or above
# (directly). Targets that do not exist (yet) are left out of the check.
function(lumo_check_library_levels)
  set(_index 0)
  foreach(_level ${LUMO_LIBRARY_LEVELS})
    string(REPLACE "," ";" _targets "${_level}")
    foreach(_t ${_targets})
      set(_level_of_${_t} ${_index})
    endforeach()
    math(EXPR _index "${_index} + 1")
  endforeach()
  set(_errors)
  foreach(_level ${LUMO_LIBRARY_LEVELS})
    string(REPLACE "," ";" _targets "${_level}")
    foreach(_t ${_targets})
      if(NOT TARGET ${_t})
        continue()
      endif()
      get_target_property(_type ${_t} TYPE)
      set(_deps)
      if(NOT _type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(_link ${_t} LINK_LIBRARIES)
        if(_link)
          list(APPEND _deps ${_link})
        endif()
      endif()
      get_target_property(_ilink ${_t} INTERFACE_LINK_LIBRARIES)
      if(_ilink)
        list(APPEND _deps ${_ilink})
      endif()
      list(REMOVE_DUPLICATES _deps)
      foreach(_d ${_deps})
        # Whole-archive and other generator wrappers name the target inside.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _d "${_d}")
        if(DEFINED _level_of_${_d} AND NOT _level_of_${_d} LESS _level_of_${_t})
          list(APPEND _errors "${_t} (level ${_level_of_${_t}}) links ${_d} (level ${_level_of_${_d}})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(_errors)
    list(JOIN _errors "\n  " _text)
    message(FATAL_ERROR "Library levels broken:\n  ${_text}")
  endif()
endfunction()
