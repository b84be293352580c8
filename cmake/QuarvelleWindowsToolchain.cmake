# Cross-building for 64-bit Windows with the distribution's mingw-w64 (posix
# thread model: Qt 6 needs std::thread and friends) against the libraries that
# scripts/windows-deps builds into its cache folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUARVELLE_MINGW_TRIPLE x86_64-w64-mingw32)

# The cache folder comes from the environment the first time and stays in the
# CMake cache after that, so a later configure without the variable keeps it.
if(NOT QUARVELLE_WINDOWS_CACHE)
  if(DEFINED ENV{QUARVELLE_WINDOWS_CACHE} AND NOT "$ENV{QUARVELLE_WINDOWS_CACHE}" STREQUAL "")
    set(cache_dir "$ENV{QUARVELLE_WINDOWS_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(cache_dir "$ENV{XDG_CACHE_HOME}/quarvelle-windows")
  else()
    set(cache_dir "$ENV{HOME}/.cache/quarvelle-windows")
  endif()
  set(QUARVELLE_WINDOWS_CACHE "${cache_dir}" CACHE PATH "Folder scripts/windows-deps builds into")
endif()
set(QUARVELLE_WINDOWS_PREFIX "${QUARVELLE_WINDOWS_CACHE}/prefix")
# try_compile projects read this file again; hand them the folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARVELLE_WINDOWS_CACHE)

find_program(CMAKE_C_COMPILER ${QUARVELLE_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${QUARVELLE_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${QUARVELLE_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR ${QUARVELLE_MINGW_TRIPLE}-ar)
find_program(CMAKE_RANLIB ${QUARVELLE_MINGW_TRIPLE}-ranlib)
find_program(PKG_CONFIG_EXECUTABLE ${QUARVELLE_MINGW_TRIPLE}-pkg-config)

set(CMAKE_FIND_ROOT_PATH /usr/${QUARVELLE_MINGW_TRIPLE} "${QUARVELLE_WINDOWS_PREFIX}")
set(CMAKE_PREFIX_PATH "${QUARVELLE_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The mingw pkg-config wrapper looks in the sysroot only; add the cache.
set(ENV{PKG_CONFIG_PATH} "${QUARVELLE_WINDOWS_PREFIX}/lib/pkgconfig")

# Test executables run under Wine through a wrapper that gives each parallel
# lane a Wine prefix of its own and finds the DLLs in the cache.
get_filename_component(quarvelle_source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${quarvelle_source_root}/scripts/wine-run" --prefixes
    "${CMAKE_BINARY_DIR}/wine" --cache "${QUARVELLE_WINDOWS_CACHE}")

# OpenSSL (the test servers only) is built static, with the system libraries it needs.
set(OPENSSL_USE_STATIC_LIBS TRUE)
