# Cross build for 64-bit Windows with Debian's MinGW-w64, posix-threads
# variant (std::thread and std::mutex need it). The libraries Debian ships
# for Linux only are built by scripts/windows-deps into VELA_WINDOWS_DEPS
# (default: build/windows-deps of the source tree); the rest (zlib, the C
# and C++ runtimes) comes from the compiler's own tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_vela_host x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_vela_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_vela_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_vela_host}-windres)
set(CMAKE_AR ${_vela_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_vela_host}-ranlib CACHE FILEPATH "")

if(NOT VELA_WINDOWS_DEPS)
  get_filename_component(VELA_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps ABSOLUTE)
endif()
set(VELA_WINDOWS_DEPS ${VELA_WINDOWS_DEPS} CACHE PATH "The libraries built by scripts/windows-deps")
# try_compile projects see the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELA_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${VELA_WINDOWS_DEPS}/prefix /usr/${_vela_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib as a static library, not the import library of its DLL.
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} ${VELA_WINDOWS_DEPS}/prefix/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The compiler's runtimes (libgcc, libstdc++, winpthreads) are linked into
# every program and DLL, so that each runs without DLLs of the toolchain
# beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
