# Turns the compile commands of a Linux configure into mingw-w64 syntax checks.
# cmake -DCOMMANDS=compile_commands.json -DSOURCE_DIR=... -DCXX=... -DSHIM=... -DOUT=... -P windows-check.cmake
# Writes one shell command per line to OUT: the same flags, definitions and
# include folders, the Windows cross compiler, -fsyntax-only, and the Qt
# win32-g++ mkspec in place of the Linux one.
foreach(var COMMANDS SOURCE_DIR CXX SHIM OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "windows-check.cmake: ${var} is not set")
  endif()
endforeach()

set(core_dir "${SOURCE_DIR}/core/src")
set(gui_dir "${SOURCE_DIR}/gui/src")
# The engine's Windows sources stand in for those the Linux configure
# compiles, with the flags of its engine sources (OpenSSL's: the shim holds
# its headers).
include("${SOURCE_DIR}/core/sources.cmake")
corvane_core_sources(windows_sources WIN32 openssl OFF OFF)
file(READ "${COMMANDS}" json)
string(JSON count LENGTH "${json}")
set(lines "")
set(core_flags "")
set(checked 0)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${json}" ${i} file)
  cmake_path(IS_PREFIX core_dir "${file}" NORMALIZE in_core)
  cmake_path(IS_PREFIX gui_dir "${file}" NORMALIZE in_gui)
  if(NOT file MATCHES "\\.cpp$" OR NOT (in_core OR in_gui))
    continue()
  endif()
  string(JSON command GET "${json}" ${i} command)
  # Drop the compiler, the object file, the source (appended again last) and
  # the flags that only matter for a Linux object.
  # (REGEX REPLACE with "^" would match again after each replacement.)
  string(FIND "${command}" " " first_space)
  math(EXPR after_compiler "${first_space} + 1")
  string(SUBSTRING "${command}" ${after_compiler} -1 command)
  string(REGEX REPLACE " -o [^ ]+" "" command "${command}")
  string(REGEX REPLACE " -c [^ ]+" "" command "${command}")
  string(REGEX REPLACE " -fPIC( |$)" "\\1" command "${command}")
  string(REPLACE "/mkspecs/linux-g++" "/mkspecs/win32-g++" command "${command}")
  if(in_core)
    set(core_flags "${command}")
    continue()
  endif()
  string(APPEND lines "${CXX} ${command} -isystem ${SHIM} -fsyntax-only ${file}\n")
  math(EXPR checked "${checked} + 1")
endforeach()

if(core_flags STREQUAL "")
  message(FATAL_ERROR "windows-check.cmake: no source of core/src in ${COMMANDS}")
endif()
foreach(file ${windows_sources})
  string(APPEND lines "${CXX} ${core_flags} -isystem ${SHIM} -fsyntax-only ${file}\n")
  math(EXPR checked "${checked} + 1")
endforeach()
file(WRITE "${OUT}" "${lines}")
