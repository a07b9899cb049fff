# CMake toolchain: extension modules for CPython 3.12 on 64-bit Windows, built
# with zig's clang (PyPI's `ziglang`) for the MinGW-w64 ABI against the UCRT,
# the C runtime that python.exe and python312.dll link themselves. zig links
# its libc++ and unwinder into each module, so a module needs no DLL beyond
# the UCRT's, KERNEL32 and python312.dll.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=ci/windows/toolchain-ucrt.cmake
#         -DTREVALLE_ZIG=.../site-packages/ziglang/zig
#         -DPython_INCLUDE_DIR=... -DPython_LIBRARY=.../libpython312.a ...
#
# The archiver is MinGW-w64's binutils (Debian's binutils-mingw-w64), which
# reads clang's COFF objects as well as GCC's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TREVALLE_ZIG "${TREVALLE_ZIG}" CACHE FILEPATH "The zig executable (PyPI's ziglang ships it as ziglang/zig)")
if(NOT TREVALLE_ZIG)
  find_program(TREVALLE_ZIG zig)
endif()
if(NOT TREVALLE_ZIG)
  message(FATAL_ERROR "toolchain-ucrt.cmake needs zig: pass -DTREVALLE_ZIG=PATH (pip install ziglang brings it)")
endif()
# try_compile's projects read this file again: they need the same zig.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TREVALLE_ZIG)

set(CMAKE_CXX_COMPILER "${TREVALLE_ZIG}" c++ -target x86_64-windows-gnu)
set(CMAKE_AR x86_64-w64-mingw32-ar)
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# Stripped, as a release build is shipped. (-static would make zig write an
# archive, not a DLL: its libc++ is linked statically without it.)
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-s")
