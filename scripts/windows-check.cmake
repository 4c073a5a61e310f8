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
file(READ "${COMMANDS}" json)
string(JSON count LENGTH "${json}")
set(lines "")
set(checked 0)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${json}" ${i} file)
  cmake_path(IS_PREFIX core_dir "${file}" NORMALIZE in_core)
  cmake_path(IS_PREFIX gui_dir "${file}" NORMALIZE in_gui)
  if(NOT file MATCHES "\\.cpp$" OR NOT (in_core OR in_gui))
    continue()
  endif()
  # A Linux configure compiles the POSIX half of the platform layer: its
  # Windows half is checked in its place, with the same flags.
  if(file MATCHES "_posix\\.cpp$")
    string(REGEX REPLACE "/posix/([^/]*)$" "/win32/\\1" file "${file}")
    string(REGEX REPLACE "_posix\\.cpp$" "_win32.cpp" file "${file}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "windows-check.cmake: ${file} is missing")
    endif()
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
  string(APPEND lines "${CXX} ${command} -isystem ${SHIM} -fsyntax-only ${file}\n")
  math(EXPR checked "${checked} + 1")
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "windows-check.cmake: no source of core/src or gui/src in ${COMMANDS}")
endif()
file(WRITE "${OUT}" "${lines}")
