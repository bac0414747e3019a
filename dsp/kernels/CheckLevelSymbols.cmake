# Checks that the kernel objects of one processor level share no symbol that
# the linker could merge with another level's: every weak (W, V) or unique
# (u) symbol they define, and every COMDAT group they carry, must be named
# inside the level's namespace. A shared inline function or template
# instance would otherwise exist once per level, and the linker would keep
# one copy, perhaps the AVX2 one, for the callers of every level, which
# crashes older processors.
#
#   cmake -DNM=<nm> -DREADELF=<readelf> -DLEVEL=<l9|e9|y8|m7|baseline>
#         -DOBJECTS=<object files> -P CheckLevelSymbols.cmake

foreach(_var NM READELF LEVEL OBJECTS)
  if(NOT ${_var})
    message(FATAL_ERROR "CheckLevelSymbols.cmake needs -D${_var}=...")
  endif()
endforeach()

# Every mangled name of something inside the namespace spells it out.
set(_namespace "lumo_kernels_${LEVEL}")
# Compiler-made data that holds no level's code: the reference to the C++
# exception personality routine that instrumented builds (ThreadSanitizer)
# add to every object with unwind tables.
set(_neutral "^DW\\.ref\\.__gxx_personality_v0$")
set(_shared)

foreach(_object ${OBJECTS})
  execute_process(COMMAND ${NM} --defined-only ${_object}
    OUTPUT_VARIABLE _symbols ERROR_VARIABLE _error RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${_object}: ${_error}")
  endif()
  string(REPLACE "\n" ";" _lines "${_symbols}")
  foreach(_line ${_lines})
    if(_line MATCHES "^[0-9a-fA-F]* *([WVu]) (.+)$")
      # Saved first: the next MATCHES resets the match variables.
      set(_kind "${CMAKE_MATCH_1}")
      set(_name "${CMAKE_MATCH_2}")
      if(NOT _name MATCHES "${_namespace}" AND NOT _name MATCHES "${_neutral}")
        list(APPEND _shared "${_kind} ${_name}")
      endif()
    endif()
  endforeach()

  execute_process(COMMAND ${READELF} --section-groups --wide ${_object}
    OUTPUT_VARIABLE _groups ERROR_VARIABLE _error RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${_object}: ${_error}")
  endif()
  string(REPLACE "\n" ";" _lines "${_groups}")
  foreach(_line ${_lines})
    if(_line MATCHES "COMDAT group section \\[ *[0-9]+\\] `[^']*' \\[([^]]+)\\]")
      set(_name "${CMAKE_MATCH_1}")
      if(NOT _name MATCHES "${_namespace}" AND NOT _name MATCHES "${_neutral}")
        list(APPEND _shared "COMDAT ${_name}")
      endif()
    endif()
  endforeach()
endforeach()

if(_shared)
  list(REMOVE_DUPLICATES _shared)
  list(JOIN _shared "\n  " _text)
  message(FATAL_ERROR "Kernel level ${LEVEL} defines symbols outside ${_namespace} that another level could "
                      "share:\n  ${_text}")
endif()
message(STATUS "Kernel level ${LEVEL}: no shared weak, unique or COMDAT symbol")
