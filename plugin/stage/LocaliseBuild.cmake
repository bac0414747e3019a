# Links the objects of one stage build into one object and makes every symbol
# in it local except the definitions of the build's own namespace.
#
# Each build compiles the same sources with its own instruction-set flags.
# Inline functions and template instances (of the standard library, of Eigen,
# of our own headers) come out of every build as weak symbols of the same
# name, and the final link would keep one copy, perhaps the AVX-512 one, for
# the callers of every build. Made local, each build keeps its own. What is
# named inside the build's namespace (its functions, vtables, type
# information, templates over its types) exists in no other build and stays
# global, for the dispatcher and the tests. The partial link dissolves the
# COMDAT groups (--force-group-allocation), which the final link would
# otherwise still merge by name.
#
#   cmake -DLINKER=<ld> -DNM=<nm> -DOBJCOPY=<objcopy> -DNAMESPACE=stage_<build>
#         -DOUTPUT=<object> -DOBJECTS=<objects> -P LocaliseBuild.cmake

foreach(_var LINKER NM OBJCOPY NAMESPACE OUTPUT OBJECTS)
  if(NOT ${_var})
    message(FATAL_ERROR "LocaliseBuild.cmake needs -D${_var}=...")
  endif()
endforeach()

set(_partial "${OUTPUT}.partial.o")
execute_process(COMMAND ${LINKER} -r --force-group-allocation -o ${_partial} ${OBJECTS}
  RESULT_VARIABLE _status ERROR_VARIABLE _error)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "partial link of ${NAMESPACE} failed: ${_error}")
endif()

execute_process(COMMAND ${NM} --defined-only ${_partial}
  OUTPUT_VARIABLE _symbols RESULT_VARIABLE _status ERROR_VARIABLE _error)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${_partial}: ${_error}")
endif()

# quorvel::<namespace> as it appears in every mangled name inside it.
string(LENGTH "${NAMESPACE}" _length)
set(_mangled "7quorvel${_length}${NAMESPACE}")
set(_keep "")
string(REPLACE "\n" ";" _lines "${_symbols}")
foreach(_line ${_lines})
  # Global definitions, weak and unique ones included.
  if(_line MATCHES "^[0-9a-fA-F]* [A-TV-Zuvw] (.+)$")
    set(_name "${CMAKE_MATCH_1}")
    string(FIND "${_name}" "${_mangled}" _at)
    if(NOT _at EQUAL -1)
      string(APPEND _keep "${_name}\n")
    endif()
  endif()
endforeach()
if(_keep STREQUAL "")
  message(FATAL_ERROR "the ${NAMESPACE} build defines nothing in its namespace")
endif()

set(_list "${OUTPUT}.keep")
file(WRITE ${_list} "${_keep}")
execute_process(COMMAND ${OBJCOPY} --keep-global-symbols=${_list} ${_partial} ${OUTPUT}
  RESULT_VARIABLE _status ERROR_VARIABLE _error)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${OBJCOPY} failed on ${_partial}: ${_error}")
endif()
file(REMOVE ${_partial})
