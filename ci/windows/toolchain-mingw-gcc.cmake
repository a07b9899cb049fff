# CMake toolchain: extension modules for CPython 3.12 on 64-bit Windows, built
# with Debian's MinGW-w64 GCC (g++-mingw-w64-x86-64-posix). Its runtime is the
# old msvcrt.dll, not the UCRT that CPython links, so ci/windows.sh builds with
# it only to compile every source with GCC's warnings for a Windows target;
# the modules it tests and ships come from toolchain-ucrt.cmake.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=ci/windows/toolchain-mingw-gcc.cmake
#         -DPython_INCLUDE_DIR=... -DPython_LIBRARY=.../libpython312.a ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_AR x86_64-w64-mingw32-ar)
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# Each module carries the C++ runtime (libstdc++, libgcc, winpthread) inside
# it: the host ships none. Stripped, as a release build is shipped.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -s")
