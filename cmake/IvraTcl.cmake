# Shared build settings of the three Tcl extensions.

find_path(TCL_INCLUDE_DIR tcl.h PATHS /usr/include/tcl8.6 REQUIRED)
set(TCL_PRIVATE_INCLUDE_DIRS
    ${TCL_INCLUDE_DIR}/tcl-private/generic
    ${TCL_INCLUDE_DIR}/tcl-private/unix)
find_library(TCL_STUB_LIBRARY NAMES tclstub8.6 tclstub REQUIRED)
find_program(TCLSH NAMES tclsh8.6 tclsh REQUIRED)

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
    target_compile_definitions(${target} PRIVATE IVRA_USE_MALLOC=1)
  endif()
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
