# Cross-building for Windows x86-64 with Debian's MinGW-w64 (posix threads
# flavour, which std::thread and std::mutex need).
#
# BURROW_WIN_PREFIX names the folder that scripts/windows/setup.sh fills with
# the target's OpenSSL, GoogleTest and a Boost config whose include folder
# holds only the boost headers: putting the host's /usr/include on the path
# would mix Linux system headers into a Windows build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

if(NOT BURROW_WIN_PREFIX AND DEFINED ENV{BURROW_WIN_PREFIX})
  set(BURROW_WIN_PREFIX "$ENV{BURROW_WIN_PREFIX}")
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BURROW_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${BURROW_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ runtime, winpthreads and every library
# linked in, so it imports system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(OPENSSL_USE_STATIC_LIBS TRUE)
# libz.a, not the import library of zlib1.dll that sits beside it.
set(ZLIB_USE_STATIC_LIBS TRUE)

# Test discovery and ctest run the Windows executables through Wine.
# Debian's wine64 package puts its loader in /usr/lib/wine only.
find_program(BURROW_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(BURROW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BURROW_WINE})
endif()
