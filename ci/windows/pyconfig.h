/* pyconfig.h for building extension modules for CPython 3.12 on 64-bit
   Windows (x86_64) with MinGW-w64 GCC or clang, against the interpreter's
   own python312.dll. It describes the interpreter as its Windows build was
   configured: only what the public headers read, with the sizes of the
   MSVC ABI that python312.dll was built for (long is 32 bits there).
   Used by ci/windows.sh, which puts it beside CPython's Include/ headers. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || !defined(__x86_64__)
#error "this pyconfig.h describes CPython for 64-bit x86 Windows only"
#endif

/* The platform. */
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define MS_WINDOWS_DESKTOP 1
#define NT_THREADS
#define WITH_THREAD
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x06020000 /* Windows 8, the oldest CPython 3.12 runs on */
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#ifndef WINVER
#define WINVER 0x0602
#endif

/* Linked against python312.dll: the API is imported, PyInit_* exported. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* Sizes and alignments of the Windows x64 ABI. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T SIZEOF_INT
#define SIZEOF_HKEY 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define ALIGNOF_MAX_ALIGN_T 8
#define HAVE_LARGEFILE_SUPPORT
#define HAVE_LONG_LONG 1
#define PY_LONG_LONG long long
#define PY_LLONG_MIN LLONG_MIN
#define PY_LLONG_MAX LLONG_MAX
#define PY_ULLONG_MAX ULLONG_MAX
#define PYLONG_BITS_IN_DIGIT 30

/* Py_ssize_t is a signed 64-bit integer, as in the MSVC build. */
#define HAVE_PY_SSIZE_T 1
typedef long long Py_ssize_t;
#define PY_SSIZE_T_MAX LLONG_MAX
/* pyport.h tests HAVE_PY_SSIZE_T and then only uses PY_SSIZE_T_MAX. */

/* What the interpreter's Windows build was configured with. */
#define WITH_PYMALLOC 1
#define WITH_DOC_STRINGS 1
#define WITH_FREELISTS 1
#define HAVE_WCHAR_H 1
#define HAVE_STDDEF_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_STD_ATOMIC 1
#define PY_SUPPORT_TIER 1
#define Py_HAVE_CONDVAR 1
#define HAVE_DYNAMIC_LOADING
#define DONT_HAVE_SIG_ALARM
#define DONT_HAVE_SIG_PAUSE
#define LONG_BIT 32
#define WORD_BIT 32

#include <limits.h>
#include <stdio.h>
#include <basetsd.h>
#include <io.h>

#endif /* Py_CONFIG_H */
