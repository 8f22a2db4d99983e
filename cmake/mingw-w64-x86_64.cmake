# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (POSIX threads), used to build Qt
# for Windows and, through the qt.toolchain.cmake that Qt installs, the program itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZOLTA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZOLTA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZOLTA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZOLTA_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${ZOLTA_MINGW_TRIPLE}-objdump)
set(CMAKE_STRIP ${ZOLTA_MINGW_TRIPLE}-strip)

# Libraries and headers come from the MinGW root (and Qt's prefix, which Qt's own toolchain file
# adds); programs run during the build are the host's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ZOLTA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
