# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# What this host offers the output's code beyond POSIX.1-2008, found here and written to
# output/capabilities.hpp in the build folder; the code does without each step that is
# missing, never weaker for it. NANDPREP_WITHOUT leaves steps out that are there, so that
# the path another host takes is built and tested here too: -DNANDPREP_WITHOUT="proc;flock",
# or -DNANDPREP_WITHOUT=all for every one of them.
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)
include(CMakePushCheckState)

set(NANDPREP_WITHOUT "" CACHE STRING "Steps of the output to build without, as on a host that lacks them; all: every one")
set(nandprep_capabilities o_tmpfile proc fallocate append_flags xattr device_size realtime_signals
  full_sync syncfs o_path flock openat2)
# The steps, for scripts that leave out each in turn (CI).
set(NANDPREP_STEPS "${nandprep_capabilities}" CACHE INTERNAL "The steps NANDPREP_WITHOUT may name")
set(nandprep_without ${NANDPREP_WITHOUT})
if("all" IN_LIST nandprep_without)
  set(nandprep_without ${nandprep_capabilities})
endif()
foreach(step IN LISTS NANDPREP_WITHOUT)
  if(NOT step IN_LIST nandprep_capabilities AND NOT step STREQUAL "all")
    list(JOIN nandprep_capabilities ", " steps)
    message(FATAL_ERROR "NANDPREP_WITHOUT names '${step}', which is neither all nor one of: ${steps}")
  endif()
endforeach()

# Each way to a step, by the symbol its header defines: check(STEP NAME SYMBOL HEADERS).
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
set(CMAKE_REQUIRED_QUIET ON)
# Macros, so that NANDPREP_HAVE_NAME is set where they are called.
macro(nandprep_take step name)
  if(NANDPREP_FOUND_${name} AND NOT "${step}" IN_LIST nandprep_without AND NOT WIN32)
    set(NANDPREP_HAVE_${name} ON)
  else()
    set(NANDPREP_HAVE_${name} OFF)
  endif()
endmacro()
macro(nandprep_check step name symbol headers)
  check_cxx_symbol_exists(${symbol} "${headers}" NANDPREP_FOUND_${name})
  nandprep_take(${step} ${name})
endmacro()
nandprep_check(o_tmpfile O_TMPFILE O_TMPFILE fcntl.h)
# Linux's /proc, whose file system statfs tells by its number, a fact of the kernel's ABI.
nandprep_check(proc PROC __linux__ sys/vfs.h)
nandprep_check(fallocate FALLOCATE FALLOC_FL_KEEP_SIZE fcntl.h)
nandprep_check(fallocate F_PREALLOCATE F_PREALLOCATE fcntl.h)
nandprep_check(append_flags STATX_APPEND STATX_ATTR_APPEND sys/stat.h)
nandprep_check(append_flags FS_IOC_GETFLAGS FS_IOC_GETFLAGS "sys/ioctl.h;linux/fs.h")
nandprep_check(append_flags ST_FLAGS UF_APPEND sys/stat.h)
nandprep_check(xattr XATTR lgetxattr sys/xattr.h)
nandprep_check(device_size BLKGETSIZE64 BLKGETSIZE64 "sys/ioctl.h;linux/fs.h")
nandprep_check(device_size DIOCGMEDIASIZE DIOCGMEDIASIZE "sys/ioctl.h;sys/disk.h")
nandprep_check(device_size DKIOCGETBLOCKCOUNT DKIOCGETBLOCKCOUNT "sys/ioctl.h;sys/disk.h")
nandprep_check(realtime_signals REALTIME_SIGNALS SIGRTMIN signal.h)
# The kernel's own call, where its mask is the 64 bits of most machines (MIPS has 128).
check_cxx_source_compiles("#include <signal.h>
#include <sys/syscall.h>
static_assert(_NSIG == 65, \"a 64-bit mask\");
int main() { return SYS_rt_sigprocmask; }" NANDPREP_FOUND_RT_SIGPROCMASK)
nandprep_take(realtime_signals RT_SIGPROCMASK)
nandprep_check(full_sync F_FULLFSYNC F_FULLFSYNC fcntl.h)
nandprep_check(syncfs SYNCFS syncfs unistd.h)
nandprep_check(o_path O_PATH O_PATH fcntl.h)
nandprep_check(flock FLOCK flock sys/file.h)
# Linux's openat2, which opens the output's folders in one call where no link is on the way.
nandprep_check(openat2 OPENAT2 __NR_openat2 "sys/syscall.h;linux/openat2.h")
cmake_pop_check_state()

set(nandprep_generated ${PROJECT_BINARY_DIR}/nandprep-generated)
configure_file(${PROJECT_SOURCE_DIR}/output/capabilities.hpp.in ${nandprep_generated}/output/capabilities.hpp)
