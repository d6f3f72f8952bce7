# Warnings, sanitizers and the platform's link conventions, applied to every
# target of the project through hublane_flags.

add_library(hublane_flags INTERFACE)
target_compile_options(hublane_flags INTERFACE -Wall -Wextra -Wpedantic)
# The generated version header, for every target that includes hublane.h.
target_include_directories(hublane_flags INTERFACE ${PROJECT_BINARY_DIR}/include)
if(HUBLANE_WERROR)
  target_compile_options(hublane_flags INTERFACE -Werror)
endif()

if(WIN32)
  set(HUBLANE_PLATFORM win32)
  # Everything the binaries need from the compiler's runtimes (libgcc,
  # libstdc++, winpthread) is linked in, so they import only system DLLs.
  target_link_options(hublane_flags INTERFACE -static)
else()
  set(HUBLANE_PLATFORM posix)
  # g++ marks some function-local statics of the standard headers as
  # STB_GNU_UNIQUE, which would keep a dlclose'd library mapped for good.
  target_compile_options(hublane_flags INTERFACE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-gnu-unique>)
  target_link_libraries(hublane_flags INTERFACE ${CMAKE_DL_LIBS} pthread)
endif()

if(HUBLANE_SANITIZE)
  if(WIN32)
    message(FATAL_ERROR "Sanitizers are for the native build only")
  endif()
  target_compile_options(hublane_flags INTERFACE -fsanitize=${HUBLANE_SANITIZE} -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=all)
  target_link_options(hublane_flags INTERFACE -fsanitize=${HUBLANE_SANITIZE})
endif()

# hublane_header_library(<target> <header>): a header-only library of the
# build machine (Debian's libcli11-dev, nlohmann-json3-dev) as an INTERFACE
# target, found by one of its headers ("CLI/CLI.hpp"). The cross build sees
# it through a directory of the build tree that holds only that library's
# directory, never the build machine's own C headers.
function(hublane_header_library target header)
  if(TARGET ${target})
    return()
  endif()
  find_path(${target}_ROOT NAMES ${header} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_library(${target} INTERFACE)
  if(CMAKE_CROSSCOMPILING)
    string(REGEX REPLACE "/.*" "" top ${header})
    set(root ${PROJECT_BINARY_DIR}/header-libraries/${target})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${${target}_ROOT}/${top} ${root}/${top} SYMBOLIC)
    target_include_directories(${target} SYSTEM INTERFACE ${root})
  elseif(NOT ${target}_ROOT STREQUAL "/usr/include")
    target_include_directories(${target} SYSTEM INTERFACE ${${target}_ROOT})
  endif()
endfunction()
