# Helpers shared by the subsystem folders.

# lumo_add_test(<name> LABEL <subsystem> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest executable and registers each of its tests with CTest,
# labelled with the subsystem folder so that `ctest -L <subsystem>` selects it.
function(lumo_add_test name)
  if(NOT LUMO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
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
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    lumo_add_test(${label}_${_n} LABEL ${label} SOURCES ${_t}
      LIBS ${S_TARGET} ${S_TEST_LIBS})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_include_directories(${label}_${_n} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
  endforeach()
endfunction()
