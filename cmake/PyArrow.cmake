# Arrow and Parquet C++ come from the pyarrow wheel of the Python that builds us.
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import pyarrow as pa, sys; sys.stdout.write(pa.get_include() + ';' + pa.get_library_dirs()[0] + ';' + pa.__version__)"
  OUTPUT_VARIABLE _pa_out RESULT_VARIABLE _pa_rc)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is required to build korvel (pip install 'pyarrow==26.*')")
endif()
list(GET _pa_out 0 KORVEL_ARROW_INCLUDE)
list(GET _pa_out 1 KORVEL_ARROW_LIBDIR)
list(GET _pa_out 2 KORVEL_ARROW_VERSION)
string(REGEX MATCH "^[0-9]+" _pa_major "${KORVEL_ARROW_VERSION}")
message(STATUS "pyarrow ${KORVEL_ARROW_VERSION} at ${KORVEL_ARROW_LIBDIR}")

set(KORVEL_ARROW_LIB "${KORVEL_ARROW_LIBDIR}/libarrow.so.${_pa_major}00")
set(KORVEL_PARQUET_LIB "${KORVEL_ARROW_LIBDIR}/libparquet.so.${_pa_major}00")
foreach(_lib ${KORVEL_ARROW_LIB} ${KORVEL_PARQUET_LIB})
  if(NOT EXISTS ${_lib})
    message(FATAL_ERROR "missing ${_lib} in the pyarrow wheel")
  endif()
endforeach()

# Imported with their sonames, so that build-tree binaries find them through a
# build RPATH that CMake manages (and drops on install) instead of a raw
# -rpath baked into every link, installed module included.
add_library(korvel_arrow_shared SHARED IMPORTED)
set_target_properties(korvel_arrow_shared PROPERTIES
  IMPORTED_LOCATION ${KORVEL_ARROW_LIB} IMPORTED_SONAME libarrow.so.${_pa_major}00)
add_library(korvel_parquet_shared SHARED IMPORTED)
set_target_properties(korvel_parquet_shared PROPERTIES
  IMPORTED_LOCATION ${KORVEL_PARQUET_LIB} IMPORTED_SONAME libparquet.so.${_pa_major}00)

add_library(korvel_arrow_iface INTERFACE)
target_include_directories(korvel_arrow_iface SYSTEM INTERFACE ${KORVEL_ARROW_INCLUDE})
target_link_libraries(korvel_arrow_iface INTERFACE korvel_parquet_shared korvel_arrow_shared)
add_library(korvel::arrow ALIAS korvel_arrow_iface)
