# Fuzz targets. A subsystem keeps each target in a directory of its own under
# fuzz/: one source file defining LLVMFuzzerTestOneInput, and corpus/ with
# the seed inputs. lumo_add_fuzz_targets() in the subsystem's CMakeLists
# picks every such directory up, so a new target is just a new directory.
#
# With LUMO_FUZZ (a clang build) each directory becomes a libFuzzer binary
# fuzz_<directory>, instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer; scripts/fuzz builds and runs them. In the other
# builds each becomes a replay binary that runs one corpus file, and every
# corpus file is an ordinary test.

option(LUMO_FUZZ "Build the fuzz targets with libFuzzer (needs clang)" OFF)

if(LUMO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LUMO_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  if(LUMO_SANITIZE OR LUMO_TSAN)
    message(FATAL_ERROR "LUMO_FUZZ brings its own sanitizers")
  endif()
  # Coverage for libFuzzer in every library; assertions stay on, so that a
  # broken invariant is a finding too.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fsanitize-ignorelist=${CMAKE_SOURCE_DIR}/cmake/fuzz-ignorelist.txt
                      -fno-omit-frame-pointer -UNDEBUG)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(lumo_fuzz_all)
  # The list scripts/fuzz reads: one "name<TAB>corpus directory" a line; the
  # binaries are in fuzzers/.
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
endif()

# lumo_add_fuzz_targets(LABEL <subsystem> LIBS <targets...>)
function(lumo_add_fuzz_targets)
  cmake_parse_arguments(F "" "LABEL" "LIBS" ${ARGN})
  file(GLOB _dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*)
  foreach(_dir ${_dirs})
    if(NOT IS_DIRECTORY ${_dir})
      continue()
    endif()
    get_filename_component(_name ${_dir} NAME)
    file(GLOB _srcs CONFIGURE_DEPENDS ${_dir}/*.cpp)
    if(LUMO_FUZZ)
      add_executable(fuzz_${_name} ${_srcs})
      target_link_libraries(fuzz_${_name} PRIVATE ${F_LIBS})
      target_link_options(fuzz_${_name} PRIVATE -fsanitize=fuzzer)
      set_target_properties(fuzz_${_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
      add_dependencies(lumo_fuzz_all fuzz_${_name})
      file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "fuzz_${_name}\t${_dir}/corpus\n")
    elseif(LUMO_BUILD_TESTS)
      if(NOT TARGET lumo_fuzz_replay)
        add_library(lumo_fuzz_replay OBJECT ${CMAKE_SOURCE_DIR}/support/tests/helpers/src/FuzzReplayMain.cpp)
      endif()
      add_executable(fuzz_${_name}_replay ${_srcs} $<TARGET_OBJECTS:lumo_fuzz_replay>)
      target_link_libraries(fuzz_${_name}_replay PRIVATE ${F_LIBS})
      file(GLOB _inputs CONFIGURE_DEPENDS ${_dir}/corpus/*)
      foreach(_input ${_inputs})
        get_filename_component(_input_name ${_input} NAME)
        add_test(NAME fuzz_${_name}.${_input_name} COMMAND fuzz_${_name}_replay ${_input})
        set_tests_properties(fuzz_${_name}.${_input_name} PROPERTIES LABELS ${F_LABEL} TIMEOUT 60)
      endforeach()
    endif()
  endforeach()
endfunction()
