# cmake -DBINARY=<file> -DFORBIDDEN=<name,name> [-DOBJDUMP=<objdump>] -P CheckRuntimeDependencies.cmake
# Fails when a library whose file name contains one of the FORBIDDEN names is among
# the run-time dependencies of BINARY (an ELF or PE executable), found or not.
cmake_minimum_required(VERSION 3.25)
# Names compare without regard to case: Windows reports its DLLs in lower case.
string(TOLOWER "${FORBIDDEN}" forbidden)
string(REPLACE "," ";" forbidden "${forbidden}")

file(READ ${BINARY} magic LIMIT 2 HEX)
if(magic STREQUAL "4d5a") # "MZ": a Windows executable, read with objdump
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND ${OBJDUMP})
else()
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM linux+elf)
endif()
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${BINARY}
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved)

set(found)
foreach(dependency IN LISTS resolved unresolved)
  get_filename_component(name ${dependency} NAME)
  string(TOLOWER "${name}" name)
  foreach(word IN LISTS forbidden)
    if(name MATCHES "${word}")
      list(APPEND found ${name})
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found ", " found)
  message(FATAL_ERROR "${BINARY} depends on ${found} at run time")
endif()
list(LENGTH resolved count)
list(LENGTH unresolved missing)
math(EXPR count "${count} + ${missing}")
if(count EQUAL 0)
  message(FATAL_ERROR "no run-time dependencies found in ${BINARY}: cannot tell what it links")
endif()
