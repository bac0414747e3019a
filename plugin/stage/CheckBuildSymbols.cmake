# Checks the localised objects of the stage builds: no build may define a
# global symbol outside its own namespace, no weak or unique symbol may be
# defined in two builds, and no COMDAT group may be left for the final link
# to merge. Any of these would let one build's code stand in for another's.
#
#   cmake -DNM=<nm> -DREADELF=<readelf> -DBUILDS=<b1;b2;...> -DOBJECTS=<o1;o2;...>
#         -P CheckBuildSymbols.cmake        (objects in the order of the builds)

cmake_policy(SET CMP0057 NEW)

foreach(_var NM READELF BUILDS OBJECTS)
  if(NOT ${_var})
    message(FATAL_ERROR "CheckBuildSymbols.cmake needs -D${_var}=...")
  endif()
endforeach()

set(_problems)
set(_weak_seen)
list(LENGTH BUILDS _count)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  list(GET BUILDS ${_i} _build)
  list(GET OBJECTS ${_i} _object)
  set(_namespace "stage_${_build}")
  string(LENGTH "${_namespace}" _length)
  set(_mangled "7quorvel${_length}${_namespace}")

  execute_process(COMMAND ${NM} --defined-only ${_object}
    OUTPUT_VARIABLE _symbols RESULT_VARIABLE _status ERROR_VARIABLE _error)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${_object}: ${_error}")
  endif()
  set(_globals 0)
  string(REPLACE "\n" ";" _lines "${_symbols}")
  foreach(_line ${_lines})
    if(_line MATCHES "^[0-9a-fA-F]* ([A-Zuvw]) (.+)$")
      set(_kind "${CMAKE_MATCH_1}")
      set(_name "${CMAKE_MATCH_2}")
      math(EXPR _globals "${_globals} + 1")
      string(FIND "${_name}" "${_mangled}" _at)
      if(_at EQUAL -1)
        list(APPEND _problems "${_build}: ${_kind} ${_name} is global outside ${_namespace}")
      endif()
      if(_kind MATCHES "^[WVuvw]$")
        if("${_name}" IN_LIST _weak_seen)
          list(APPEND _problems "${_build}: weak ${_name} is defined in another build too")
        endif()
        list(APPEND _weak_seen "${_name}")
      endif()
    endif()
  endforeach()
  if(_globals EQUAL 0)
    list(APPEND _problems "${_build}: no global symbol at all (entry points missing)")
  endif()

  execute_process(COMMAND ${READELF} --section-groups --wide ${_object}
    OUTPUT_VARIABLE _groups RESULT_VARIABLE _status ERROR_VARIABLE _error)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${_object}: ${_error}")
  endif()
  if(_groups MATCHES "COMDAT group section")
    list(APPEND _problems "${_build}: COMDAT groups left in ${_object}")
  endif()
  message(STATUS "${_build}: ${_globals} global symbols, all in ${_namespace}")
endforeach()

if(_problems)
  list(JOIN _problems "\n  " _text)
  message(FATAL_ERROR "Stage builds that could share code:\n  ${_text}")
endif()
