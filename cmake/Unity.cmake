# Unity builds: a target's .cpp files compile in batches of a few files of one
# directory, so that the headers they share (the standard library, Arrow,
# GoogleTest, the engine's own) are parsed once per batch instead of once per
# file; this halves the compile time of a clean build. cmake/unity.py writes
# the batch files at configure time and keeps two files apart when one could
# change how the other compiles (same local name, macro or using-directive).
# The sanitizer build's test targets pass MERGE: the small batches such
# clashes leave there join other batches, of their subsystem first
# (cmake/unity.py --merge says why not the engine).
#
# A "redefinition" error inside build/.../unity/*.cpp after an edit means two
# files of one batch now define the same local name: re-running cmake regroups
# them (or set SKIP_UNITY_BUILD_INCLUSION on a file to compile it alone).
# -DKORVEL_UNITY=OFF compiles every file on its own.
option(KORVEL_UNITY "Compile sources in batches (unity build)" ON)
# The sanitizer build is built whole and seldom edited: larger batches cut its
# compile by a fifth, as the instrumented code of the headers a batch shares
# is generated once per batch.
if(KORVEL_SANITIZE)
  set(KORVEL_UNITY_BATCH_SIZE 32 CACHE STRING "Files per unity batch")
else()
  set(KORVEL_UNITY_BATCH_SIZE 8 CACHE STRING "Files per unity batch")
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/unity.py)
set(KORVEL_UNITY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/unity.py)

# korvel_unity_sources(<out_var> [MERGE] NAME <name> INCLUDE_DIR <dir> SOURCES <file>...)
# Sets <out_var> to the sources to compile in place of SOURCES: the batch
# files, which include their files relative to INCLUDE_DIR (one of the
# target's include directories), and the files marked
# SKIP_UNITY_BUILD_INCLUSION. Files whose COMPILE_OPTIONS,
# COMPILE_DEFINITIONS or SKIP_PRECOMPILE_HEADERS differ go to different
# batches, which take those properties.
function(korvel_unity_sources out_var)
  cmake_parse_arguments(U "MERGE" "NAME;INCLUDE_DIR" "SOURCES" ${ARGN})
  if(NOT KORVEL_UNITY)
    set(${out_var} ${U_SOURCES} PARENT_SCOPE)
    return()
  endif()
  set(_alone "")
  set(_list "")
  set(_flavours "")
  foreach(_src ${U_SOURCES})
    get_source_file_property(_skip ${_src} SKIP_UNITY_BUILD_INCLUSION)
    if(_skip)
      list(APPEND _alone ${_src})
      continue()
    endif()
    set(_key "")
    foreach(_prop COMPILE_OPTIONS COMPILE_DEFINITIONS SKIP_PRECOMPILE_HEADERS)
      get_source_file_property(_value ${_src} ${_prop})
      if(NOT _value STREQUAL "NOTFOUND" AND _value)
        string(APPEND _key "${_prop}=${_value}|")
      endif()
    endforeach()
    if(_key STREQUAL "")
      set(_flavour 0)
    else()
      list(FIND _flavours "${_key}" _index)
      if(_index EQUAL -1)
        list(APPEND _flavours "${_key}")
        list(LENGTH _flavours _index)
      else()
        math(EXPR _index "${_index} + 1")
      endif()
      set(_flavour "f${_index}")
      # The batch takes the properties of its files.
      foreach(_prop COMPILE_OPTIONS COMPILE_DEFINITIONS SKIP_PRECOMPILE_HEADERS)
        get_source_file_property(_value ${_src} ${_prop})
        set(_props_${_flavour}_${_prop} "${_value}")
      endforeach()
    endif()
    file(RELATIVE_PATH _rel ${U_INCLUDE_DIR} ${_src})
    string(APPEND _list "${_flavour}\t${U_INCLUDE_DIR}\t${_rel}\n")
  endforeach()

  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${U_NAME})
  file(CONFIGURE OUTPUT ${_dir}.list CONTENT "${_list}")
  set(_merge "")
  if(U_MERGE)
    set(_merge --merge)
  endif()
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${KORVEL_UNITY_SCRIPT} ${_merge} ${_dir}.list ${_dir} ${KORVEL_UNITY_BATCH_SIZE}
      "${CMAKE_SOURCE_DIR}/src;${CMAKE_SOURCE_DIR}/tests/cpp"
    OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cmake/unity.py failed for ${U_NAME}")
  endif()
  string(REPLACE "\n" ";" _lines "${_out}")
  set(_result "")
  foreach(_line ${_lines})
    if(_line MATCHES "^([^\t]+)\t(.+)$")
      set(_flavour ${CMAKE_MATCH_1})
      set(_path ${CMAKE_MATCH_2})
      list(APPEND _result ${_path})
      # GCC takes the included files for headers and would warn of their
      # types that hold anonymous-namespace members.
      set_property(SOURCE ${_path} APPEND PROPERTY COMPILE_OPTIONS -Wno-subobject-linkage)
      if(NOT _flavour STREQUAL "0")
        foreach(_prop COMPILE_OPTIONS COMPILE_DEFINITIONS SKIP_PRECOMPILE_HEADERS)
          if(NOT "${_props_${_flavour}_${_prop}}" STREQUAL "NOTFOUND")
            set_property(SOURCE ${_path} APPEND PROPERTY ${_prop} "${_props_${_flavour}_${_prop}}")
          endif()
        endforeach()
      endif()
    endif()
  endforeach()
  set(${out_var} ${_result} ${_alone} PARENT_SCOPE)
endfunction()
