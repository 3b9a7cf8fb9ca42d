# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (POSIX threads,
# so std::thread and std::mutex work); programs and tests run under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTULKO_WINDOWS_DEPS=<folder> ...
# where <folder> is what scripts/setup-windows printed (the static OpenSSL,
# SQLite, fmt, GoogleTest and Asio headers).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(tulko_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tulko_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tulko_host}-g++-posix)
set(CMAKE_RC_COMPILER ${tulko_host}-windres)

if(NOT TULKO_WINDOWS_DEPS AND DEFINED ENV{TULKO_WINDOWS_DEPS_PREFIX})
  set(TULKO_WINDOWS_DEPS $ENV{TULKO_WINDOWS_DEPS_PREFIX})
endif()
if(NOT TULKO_WINDOWS_DEPS)
  message(FATAL_ERROR "set TULKO_WINDOWS_DEPS to the folder scripts/setup-windows prints")
endif()
# try_compile projects read this file again and need the same value.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TULKO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${tulko_host} ${TULKO_WINDOWS_DEPS})
# Build tools (openssl, brotli) are the build machine's; libraries and
# headers only the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# One self-contained .exe: the compiler's own runtime (libstdc++, libgcc,
# winpthread) linked in, no DLL to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine in a prefix of the build folder's own, so runs never touch another
# prefix and the folder's wineserver can be stopped on its own.
find_program(TULKO_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    ${CMAKE_CURRENT_LIST_DIR}/wine-run ${TULKO_WINE})
