# Windows build: the libraries the Linux build finds with pkg-config come
# from the system (WinHTTP, the shell, the code-page routines) or from
# source (Duktape). Each gets the target name the folder libraries link, so
# the library definitions are the same for both builds.
#
# Everything is linked statically: pelorin.exe needs no DLL of ours.

set(PELORIN_BUILD_GUI OFF CACHE BOOL "The wx window (the Windows build has its own)" FORCE)
set(PELORIN_BUILD_BENCH OFF CACHE BOOL "Benchmarks (not built for Windows)" FORCE)

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601
  _FILE_OFFSET_BITS=64 __USE_MINGW_ACCESS)
add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/posix_compat.h>")
add_link_options(-static -static-libgcc -static-libstdc++)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Duktape from the amalgamated source that duktape-dev ships.
set(PELORIN_DUKTAPE_DIR /usr/share/duktape CACHE PATH "Folder of duktape.c and duktape.h")
if(NOT EXISTS ${PELORIN_DUKTAPE_DIR}/duktape.c)
  message(FATAL_ERROR "duktape.c not found in ${PELORIN_DUKTAPE_DIR} (install duktape-dev)")
endif()
add_library(pelorin_duktape STATIC ${PELORIN_DUKTAPE_DIR}/duktape.c)
target_include_directories(pelorin_duktape SYSTEM PUBLIC ${PELORIN_DUKTAPE_DIR})
target_compile_options(pelorin_duktape PRIVATE -w)
target_link_libraries(pelorin_duktape PUBLIC m)
add_library(PkgConfig::DUKTAPE ALIAS pelorin_duktape)

# SQLite from the single-file source that scripts/install-deps makes from
# Debian's sqlite3 source package. Its Windows file layer opens files by
# their UTF-16 names, given UTF-8, and locks them with the system's locks.
set(PELORIN_SQLITE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/build/deps/sqlite3 CACHE PATH
  "Folder of sqlite3.c and sqlite3.h")
if(NOT EXISTS ${PELORIN_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "sqlite3.c not found in ${PELORIN_SQLITE_DIR} (scripts/install-deps makes it)")
endif()
add_library(pelorin_sqlite STATIC ${PELORIN_SQLITE_DIR}/sqlite3.c)
target_include_directories(pelorin_sqlite SYSTEM PUBLIC ${PELORIN_SQLITE_DIR})
target_compile_definitions(pelorin_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_OMIT_DEPRECATED)
target_compile_options(pelorin_sqlite PRIVATE -w)
add_library(PkgConfig::SQLITE3 ALIAS pelorin_sqlite)

# expat from the source of Debian's expat package, which scripts/install-deps
# unpacks; the configuration header that its own build would make is written
# here (little-endian x86-64; entropy from rand_s, as expat does on Windows).
set(PELORIN_EXPAT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/build/deps/expat CACHE PATH
  "Folder of expat's lib sources")
if(NOT EXISTS ${PELORIN_EXPAT_DIR}/xmlparse.c)
  message(FATAL_ERROR "xmlparse.c not found in ${PELORIN_EXPAT_DIR} (scripts/install-deps unpacks it)")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/expat-config/expat_config.h
  "#define BYTEORDER 1234\n#define XML_CONTEXT_BYTES 1024\n#define XML_DTD 1\n#define XML_NS 1\n"
  "#define HAVE_MEMMOVE 1\n#define HAVE_STDINT_H 1\n#define HAVE_STDLIB_H 1\n#define HAVE_STRING_H 1\n")
add_library(pelorin_expat STATIC ${PELORIN_EXPAT_DIR}/xmlparse.c ${PELORIN_EXPAT_DIR}/xmlrole.c
  ${PELORIN_EXPAT_DIR}/xmltok.c)
target_include_directories(pelorin_expat PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/expat-config)
target_include_directories(pelorin_expat SYSTEM PUBLIC ${PELORIN_EXPAT_DIR})
target_compile_definitions(pelorin_expat PUBLIC XML_STATIC)
target_compile_options(pelorin_expat PRIVATE -w)
add_library(PkgConfig::EXPAT ALIAS pelorin_expat)

# SHA-256 and HMAC: the system's CNG (src/platform/win32/crypto.cpp).
add_library(OpenSSL::Crypto INTERFACE IMPORTED)
target_link_libraries(OpenSSL::Crypto INTERFACE bcrypt)

# No zlib: texts kept for undo are kept as they are
# (src/platform/win32/compression.cpp).
add_library(ZLIB::ZLIB INTERFACE IMPORTED)

# The transport and downloader: WinHTTP. The trash: the shell's file
# operation. Code pages: the system's conversion routines.
add_library(CURL::libcurl INTERFACE IMPORTED)
target_link_libraries(CURL::libcurl INTERFACE winhttp ws2_32)
add_library(PkgConfig::GIO INTERFACE IMPORTED)
target_link_libraries(PkgConfig::GIO INTERFACE shell32 shlwapi ole32 uuid)

# Linux adapters that have a Windows counterpart in src/<folder>/win32.
set(pelorin_replaced_platform
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/system_clock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/http_transport.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/iconv_converter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/shell.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/files.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/crypto.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/compression.cpp)
set(pelorin_replaced_cli ${CMAKE_CURRENT_SOURCE_DIR}/src/cli/interrupt.cpp)
foreach(folder platform cli session)
  file(GLOB pelorin_extra_${folder} CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/win32/*.cpp)
endforeach()
