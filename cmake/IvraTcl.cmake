# Shared build settings of the three Tcl extensions.

# Tcl is found through its own configuration script, tclConfig.sh, in Tcl's
# library directory: first below the prefixes of CMAKE_PREFIX_PATH (the
# variable or the environment; -DCMAKE_PREFIX_PATH=/opt/tcl for a Tcl
# installed there), then below the system's. -DTCL_CONFIG_SH=file names the
# script itself.
set(IVRA_TCL_PREFIXES ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  string(REPLACE ":" ";" env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
  list(APPEND IVRA_TCL_PREFIXES ${env_prefixes})
endif()
list(APPEND IVRA_TCL_PREFIXES ${CMAKE_SYSTEM_PREFIX_PATH})
find_file(TCL_CONFIG_SH tclConfig.sh
    PATHS ${IVRA_TCL_PREFIXES}
    PATH_SUFFIXES lib/${CMAKE_LIBRARY_ARCHITECTURE}/tcl8.6 lib/tcl8.6
                  lib/${CMAKE_LIBRARY_ARCHITECTURE} lib64 lib
    NO_DEFAULT_PATH)
if(NOT TCL_CONFIG_SH)
  message(FATAL_ERROR "tclConfig.sh of Tcl 8.6 not found: install tcl8.6-dev, "
          "or give Tcl's prefix with -DCMAKE_PREFIX_PATH=<prefix>")
endif()

# The values are read by the shell, as Tcl's own extensions read them.
set(IVRA_TCL_CONFIG_VARS VERSION EXEC_PREFIX INCLUDE_SPEC SRC_DIR
    STUB_LIB_PATH STUB_LIB_SPEC LIB_SPEC)
set(script ". \"$1\" || exit 1")
foreach(var ${IVRA_TCL_CONFIG_VARS})
  string(APPEND script " && printf '%s\\n' \"$TCL_${var}\"")
endforeach()
execute_process(COMMAND sh -c "${script}" sh ${TCL_CONFIG_SH}
    OUTPUT_VARIABLE values RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${TCL_CONFIG_SH} could not be read")
endif()
string(REPLACE "\n" ";" values "${values}")
foreach(var ${IVRA_TCL_CONFIG_VARS})
  list(POP_FRONT values IVRA_TCL_${var})
endforeach()
if(NOT IVRA_TCL_VERSION VERSION_EQUAL 8.6)
  message(FATAL_ERROR "Ivra needs Tcl 8.6, ${TCL_CONFIG_SH} is Tcl ${IVRA_TCL_VERSION}")
endif()

# The public headers come from TCL_INCLUDE_SPEC, the private ones from the
# source tree TCL_SRC_DIR names (Debian's tcl8.6-dev points it at a copy of
# the headers) or, installed with make install-private-headers, from beside
# the public ones.
separate_arguments(include_spec UNIX_COMMAND "${IVRA_TCL_INCLUDE_SPEC}")
list(TRANSFORM include_spec REPLACE "^-I" "")
find_path(TCL_INCLUDE_DIR tcl.h PATHS ${include_spec} NO_DEFAULT_PATH REQUIRED)
if(EXISTS ${IVRA_TCL_SRC_DIR}/generic/tclInt.h)
  set(TCL_PRIVATE_INCLUDE_DIRS ${IVRA_TCL_SRC_DIR}/generic ${IVRA_TCL_SRC_DIR}/unix)
elseif(EXISTS ${TCL_INCLUDE_DIR}/tclInt.h)
  set(TCL_PRIVATE_INCLUDE_DIRS ${TCL_INCLUDE_DIR})
else()
  message(FATAL_ERROR "Tcl's private headers (tclInt.h) are neither in "
          "${IVRA_TCL_SRC_DIR}/generic nor beside ${TCL_INCLUDE_DIR}/tcl.h")
endif()

set(TCL_STUB_LIBRARY ${IVRA_TCL_STUB_LIB_PATH} CACHE FILEPATH "Tcl's stub library")
if(NOT EXISTS ${TCL_STUB_LIBRARY})
  message(FATAL_ERROR "Tcl's stub library ${TCL_STUB_LIBRARY} does not exist")
endif()
# Tcl itself, for the test programs that make interpreters of their own.
separate_arguments(lib_spec UNIX_COMMAND "${IVRA_TCL_LIB_SPEC}")
list(FILTER lib_spec INCLUDE REGEX "^-[lL]")
set(lib_dirs ${lib_spec})
list(FILTER lib_dirs INCLUDE REGEX "^-L")
list(TRANSFORM lib_dirs REPLACE "^-L" "")
list(FILTER lib_spec INCLUDE REGEX "^-l")
list(TRANSFORM lib_spec REPLACE "^-l" "")
find_library(IVRA_TCL_LIBRARY NAMES ${lib_spec} HINTS ${lib_dirs} REQUIRED)
find_program(TCLSH NAMES tclsh${IVRA_TCL_VERSION} tclsh
    HINTS ${IVRA_TCL_EXEC_PREFIX}/bin REQUIRED)

set(IVRA_WARNINGS -Wall -Wextra)
if(IVRA_WERROR)
  list(APPEND IVRA_WARNINGS -Werror)
endif()

set(IVRA_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# ivra_native_options(target): warnings and sanitizer settings of any native
# target of the project, with or without Tcl.
function(ivra_native_options target)
  target_compile_options(${target} PRIVATE ${IVRA_WARNINGS})
  if(IVRA_SANITIZE)
    target_compile_options(${target} PRIVATE ${IVRA_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${IVRA_SANITIZE_FLAGS})
    # The assertions on stated invariants hold in every sanitizer build,
    # whatever its build type; elsewhere NDEBUG leaves them out of Release.
    target_compile_definitions(${target} PRIVATE IVRA_USE_MALLOC=1)
    target_compile_options(${target} PRIVATE -UNDEBUG)
  endif()
endfunction()

# ivra_library_options(target): a library whose code runs under Tcl's C
# frames is built without C++ exceptions, so that none can cross them (a
# failed allocation of the standard library aborts, as Tcl's allocator does).
function(ivra_library_options target)
  target_compile_options(${target} PRIVATE -fno-exceptions)
endfunction()

# ivra_compile_options(target): ivra_native_options plus the Tcl include and
# stubs settings.
function(ivra_compile_options target)
  ivra_native_options(${target})
  target_include_directories(${target} PRIVATE ${TCL_INCLUDE_DIR} ${TCL_PRIVATE_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE USE_TCL_STUBS HAVE_UNISTD_H=1)
endfunction()

# ivra_tcl_extension(target PKGDIR dir ENTRY Name SOURCES ... [EXPORTS ...]):
# a loadable Tcl extension named lib<target>.so, placed in
# ${IVRA_PKG_ROOT}/<dir> and installed to <prefix>/${IVRA_INSTALL_ROOT}/<dir>.
# Its dynamic symbol table holds Name_Init, Name_SafeInit and the EXPORTS
# (version-script patterns) only: hidden visibility alone leaves out
# neither the standard library's template instances nor the symbols of
# static libraries linked in.
function(ivra_tcl_extension target)
  cmake_parse_arguments(ARG "" "PKGDIR;ENTRY" "SOURCES;EXPORTS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  ivra_compile_options(${target})
  ivra_library_options(${target})
  target_link_libraries(${target} PRIVATE ${TCL_STUB_LIBRARY})
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  list(JOIN ARG_EXPORTS "; " exports)
  if(exports)
    set(exports " ${exports};")
  endif()
  file(WRITE ${map}
       "{\n  global: ${ARG_ENTRY}_Init; ${ARG_ENTRY}_SafeInit;${exports}\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_target_properties(${target} PROPERTIES
      PREFIX "lib"
      LIBRARY_OUTPUT_DIRECTORY ${IVRA_PKG_ROOT}/${ARG_PKGDIR}
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      LINK_DEPENDS ${map})
  install(TARGETS ${target} LIBRARY DESTINATION ${IVRA_INSTALL_ROOT}/${ARG_PKGDIR})
endfunction()

# ivra_package_files(PKGDIR dir FILES ...): Tcl files copied next to the
# library in the build tree (configure time, re-copied when they change) and
# installed with it.
function(ivra_package_files)
  cmake_parse_arguments(ARG "" "PKGDIR" "FILES" ${ARGN})
  foreach(f ${ARG_FILES})
    get_filename_component(name ${f} NAME)
    configure_file(${f} ${IVRA_PKG_ROOT}/${ARG_PKGDIR}/${name} COPYONLY)
    install(FILES ${f} DESTINATION ${IVRA_INSTALL_ROOT}/${ARG_PKGDIR})
  endforeach()
endfunction()

# ivra_gtest(target SOURCES ... [LIBS ...]): a GoogleTest unit test run by CTest.
function(ivra_gtest target)
  if(NOT IVRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${target} ${ARG_SOURCES})
  ivra_native_options(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  add_test(NAME gtest.${target} COMMAND ${target})
endfunction()
