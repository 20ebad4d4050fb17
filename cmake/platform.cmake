# The system interfaces that only some Unix systems have. Each one found is
# used, and the code sees whether it was by a macro ZORV_HAVE_<NAME> of 1 or
# 0; where one is missing the code takes the path it already has for a
# system or file system that refuses the call at run time.
# ZORV_PORTABLE_FALLBACKS takes every one for missing, so that those paths
# are built and tested on Linux too.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)
include(CheckLinkerFlag)
find_package(Threads REQUIRED)

function(zorv_platform_interface name code)
  set(have 0)
  if(NOT ZORV_PORTABLE_FALLBACKS)
    set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
    check_cxx_source_compiles("${code}" ZORV_CHECK_${name})
    if(ZORV_CHECK_${name})
      set(have 1)
    endif()
  endif()
  add_compile_definitions(ZORV_HAVE_${name}=${have})
endfunction()

# A rename that fails on an existing name, instead of a link and an unlink.
zorv_platform_interface(RENAMEAT2 "
#include <cstdio>
#include <fcntl.h>
int main() { return ::renameat2(AT_FDCWD, \"a\", AT_FDCWD, \"b\", RENAME_NOREPLACE); }")
# A file without a name from the start, instead of one removed once made.
zorv_platform_interface(O_TMPFILE "
#include <fcntl.h>
int main() { return ::open(\".\", O_TMPFILE | O_RDWR, 0600); }")
# The processors the process may run on, instead of those on line.
zorv_platform_interface(SCHED_GETAFFINITY "
#include <sched.h>
int main() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
}")
# Threads named as the system's tools show them; elsewhere they are not.
zorv_platform_interface(PTHREAD_SETNAME_NP "
#include <pthread.h>
int main() { return ::pthread_setname_np(::pthread_self(), \"zorv\"); }")
# A stream's buffer dropped without being written: the GNU C library's call
# and the BSD one; with neither, the buffer is written and then cut off.
zorv_platform_interface(STDIO_EXT_FPURGE "
#include <cstdio>
#include <stdio_ext.h>
int main() { ::__fpurge(stdout); return 0; }")
zorv_platform_interface(FPURGE "
#include <cstdio>
int main() { return ::fpurge(stdout); }")

# The CPU quota of control groups is read from Linux's files; elsewhere
# there is none.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT ZORV_PORTABLE_FALLBACKS)
  add_compile_definitions(ZORV_HAVE_CGROUPS=1)
else()
  add_compile_definitions(ZORV_HAVE_CGROUPS=0)
endif()

# The hardening's "-z relro -z now", where the linker takes them (GNU ld,
# gold and lld do).
if(ZORV_PORTABLE_FALLBACKS)
  set(ZORV_LINKER_RELRO_NOW OFF)
else()
  check_linker_flag(CXX "LINKER:-z,relro,-z,now" ZORV_LINKER_RELRO_NOW)
endif()

# Paths of the source and build directories left out of what the compiler
# writes (the debug information, and so the build id of the program), so
# that the same sources give the same program wherever they are built.
check_cxx_compiler_flag("-ffile-prefix-map=/a=." ZORV_COMPILER_FILE_PREFIX_MAP)
if(ZORV_COMPILER_FILE_PREFIX_MAP)
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
  string(FIND "${PROJECT_BINARY_DIR}/" "${PROJECT_SOURCE_DIR}/" inside)
  if(NOT inside EQUAL 0)
    add_compile_options("-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
  endif()
endif()

# The streams of callbacks that the engine reads and writes through have no
# other form.
check_cxx_symbol_exists(fopencookie "cstdio" ZORV_CHECK_FOPENCOOKIE)
if(NOT ZORV_CHECK_FOPENCOOKIE)
  message(FATAL_ERROR "zorv needs fopencookie (the GNU C library, musl and FreeBSD have it)")
endif()
