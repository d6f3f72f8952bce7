# Where the installed files go, and the helpers that every shipped binary
# is made with: hublane_add_module() for the IO modules and Tracewell,
# hublane_add_tool() for the command-line tools, and the version resource.
#
# Installed layout (P is the prefix):
#   Linux    P/include/hublane/*.h
#            P/lib/hublane/libhublane.so.3.12.0, the IO modules, Tracewell
#            P/lib/libhublane.so.3.12.0 -> hublane/libhublane.so.3.12.0,
#              P/lib/libhublane.so.3 and P/lib/libhublane.so (SONAME links)
#            P/lib/cmake/Hublane/, P/lib/pkgconfig/hublane.pc
#            P/bin/hlctl, hltrace, hl-devsim (RPATH $ORIGIN/../lib)
#   Windows  P/bin/Hublane.dll, the IO modules, Tracewell, the tools
#            P/lib/libHublane.dll.a (MinGW), P/lib/Hublane.lib (MSVC),
#            P/lib/Hublane.def
# The library loads its modules and Tracewell from the directory of its own
# file, the symbolic links resolved: on Linux that is the private
# lib/hublane/, so that generic names like HlSerial.so never sit in a shared
# library directory.

include(GNUInstallDirs)

if(WIN32)
  set(HUBLANE_INSTALL_MODULEDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(HUBLANE_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/hublane)
endif()
set(HUBLANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Hublane)

# The generated public header with the version macros.
set(HUBLANE_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/templates/hublane_version.h.in
               ${HUBLANE_GENERATED_INCLUDE_DIR}/hublane/hublane_version.h @ONLY)

# hublane_version_resource(<target> <description>): on Windows, a version
# resource made from the project version, naming the target's file.
function(hublane_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(rc_file_type VFT_APP)
  else()
    set(rc_file_type VFT_DLL)
  endif()
  get_target_property(rc_internal_name ${target} OUTPUT_NAME)
  if(NOT rc_internal_name)
    set(rc_internal_name ${target})
  endif()
  set(rc_description "${description}")
  if(type STREQUAL "EXECUTABLE")
    set(rc_file_name "${rc_internal_name}.exe")
  else()
    set(rc_file_name "${rc_internal_name}.dll")
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# hublane_link_rules(<target> [EXPORTS <.def file>])
# The link rules of every shared library and module on Linux: no symbol
# left undefined, and, given a .def file (the Windows export list), only
# the names it lists exported, through a version script made from it; not
# even the standard library's template instances stay visible. A DLL has
# no undefined symbols, and exports its .def or its dllexport entries.
function(hublane_link_rules target)
  cmake_parse_arguments(L "" "EXPORTS" "" ${ARGN})
  if(WIN32)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  if(NOT L_EXPORTS)
    return()
  endif()
  get_filename_component(def ${L_EXPORTS} ABSOLUTE)
  get_filename_component(def_name ${def} NAME_WE)
  file(STRINGS ${def} def_lines REGEX "^[ \t]+[A-Za-z_]+")
  set(version_script "/* Made from ${def_name}.def. */\n{\n  global:\n")
  foreach(line IN LISTS def_lines)
    string(STRIP "${line}" name)
    string(APPEND version_script "    ${name};\n")
  endforeach()
  string(APPEND version_script "  local:\n    *;\n};\n")
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${def_name}.map)
  file(WRITE ${map} "${version_script}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# hublane_add_module(<target> OUTPUT_NAME <file name without suffix>
#                    DESCRIPTION <text> SOURCES ... [LIBS ...] [EXPORTS <.def>]
#                    [NO_INSTALL])
# A library that Hublane loads at run time from its own directory: an IO
# module ("HlSerial") or the trace-log library ("Tracewell"). Built beside
# the library, given a version resource on Windows, installed into the
# library's directory, and listed in the HUBLANE_MODULES global property.
function(hublane_add_module target)
  cmake_parse_arguments(M "NO_INSTALL" "OUTPUT_NAME;DESCRIPTION;EXPORTS" "SOURCES;LIBS" ${ARGN})
  if(NOT M_OUTPUT_NAME OR NOT M_DESCRIPTION)
    message(FATAL_ERROR "hublane_add_module(${target}): OUTPUT_NAME and DESCRIPTION are required")
  endif()
  add_library(${target} MODULE ${M_SOURCES})
  target_link_libraries(${target} PRIVATE ${M_LIBS} hublane_flags)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${M_OUTPUT_NAME})
  if(M_EXPORTS)
    hublane_link_rules(${target} EXPORTS ${M_EXPORTS})
  else()
    hublane_link_rules(${target})
  endif()
  hublane_version_resource(${target} "${M_DESCRIPTION}")
  set_property(GLOBAL APPEND PROPERTY HUBLANE_MODULES ${target})
  if(NOT M_NO_INSTALL)
    install(TARGETS ${target} LIBRARY DESTINATION ${HUBLANE_INSTALL_MODULEDIR} COMPONENT runtime)
  endif()
endfunction()

# hublane_add_tool(<target> DESCRIPTION <text> SOURCES ... [LIBS ...])
# A command-line tool: built in bin/, installed in bin/ with an RPATH that
# finds the installed library, and a version resource on Windows.
function(hublane_add_tool target)
  cmake_parse_arguments(T "" "DESCRIPTION" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} hublane_flags)
  file(RELATIVE_PATH to_libdir ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  # A copy of the tool staged with a copy of the library (and its modules)
  # uses that copy; installed, it finds the library in the prefix's lib/.
  set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN"
                        INSTALL_RPATH "$ORIGIN/${to_libdir}")
  hublane_version_resource(${target} "${T_DESCRIPTION}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

  # The manual page, made by help2man from the tool's own --help and
  # --version: the help text is its one source.
  if(NOT CMAKE_CROSSCOMPILING)
    find_program(HUBLANE_HELP2MAN help2man)
    if(HUBLANE_HELP2MAN)
      set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${HUBLANE_HELP2MAN} --no-info --no-discard-stderr --name=${T_DESCRIPTION}
                --output=${page} $<TARGET_FILE:${target}>
        DEPENDS ${target}
        COMMENT "Making the manual page of ${target}"
        VERBATIM)
      add_custom_target(${target}_man ALL DEPENDS ${page})
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT documentation)
    endif()
  endif()
endfunction()
