# Windows targets: the window front end, pelorin.exe, the zip, and the tests
# that run under Wine.

# The Win32 window: the only code that talks to the window system.
file(GLOB winui_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/winui/*.cpp)
list(REMOVE_ITEM winui_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/winui/main.cpp)
add_library(pelorin_winui STATIC ${winui_sources})
target_include_directories(pelorin_winui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(pelorin_winui PUBLIC pelorin_cli comctl32 gdi32 shell32 user32)
target_compile_options(pelorin_winui PRIVATE ${PELORIN_WARNINGS})

# One program for both faces: a console program (so the command line's
# output reaches the console and pipes) that lets go of a console of its own
# when it opens the window. Its manifest makes UTF-8 the process code page:
# paths are UTF-8 throughout, also where the C library opens files.
enable_language(RC)
# The command line's catalogue, built in as a resource
# (session/win32/built_in_catalogue.h); msgfmt checks it as on Linux.
find_program(PELORIN_MSGFMT msgfmt REQUIRED)
set(pelorin_catalogue ${CMAKE_CURRENT_BINARY_DIR}/pelorin.mo)
add_custom_command(
  OUTPUT ${pelorin_catalogue}
  COMMAND ${PELORIN_MSGFMT} --check -o ${pelorin_catalogue} ${CMAKE_CURRENT_SOURCE_DIR}/po/zh_CN.po
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/po/zh_CN.po
  VERBATIM)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/messages.rc
  "PELORIN_MESSAGES RCDATA \"${pelorin_catalogue}\"\n")
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/messages.rc PROPERTIES
  OBJECT_DEPENDS ${pelorin_catalogue})
add_executable(pelorin src/winui/main.cpp src/winui/pelorin.rc
  ${CMAKE_CURRENT_BINARY_DIR}/messages.rc)
target_compile_options(pelorin PRIVATE ${PELORIN_WARNINGS})
target_link_options(pelorin PRIVATE -municode)
target_link_libraries(pelorin PRIVATE pelorin_winui)

# The program's icon (data/icons/pelorin.ico, made from the PNG icons of
# data/icons/hicolor with ImageMagick's convert) for the program file, its
# window, its Start-menu entry and the installer.
set_source_files_properties(src/winui/pelorin.rc PROPERTIES
  OBJECT_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/icons/pelorin.ico)
target_include_directories(pelorin PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/data/icons)

install(TARGETS pelorin RUNTIME DESTINATION .)
install(FILES README.md DESTINATION .)
# Two packages: the zip, to unpack and run (the pictures folder goes beside
# the program), and the installer (cmake/nsis/NSIS.template.in), per user.
set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME pelorin)
set(CPACK_PACKAGE_VENDOR Pelorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME windows-x86_64)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/nsis/cpack-options.cmake)
set(CPACK_MODULE_PATH ${CMAKE_CURRENT_SOURCE_DIR}/cmake/nsis)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Pelorin)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Pelorin)
set(CPACK_NSIS_DISPLAY_NAME "Pelorin 图片搬家")
set(CPACK_NSIS_PELORIN_ICON ${CMAKE_CURRENT_SOURCE_DIR}/data/icons/pelorin.ico)
set(CPACK_NSIS_COMPRESSOR lzma)
include(CPack)

# Tests that run under Wine: the portable tests that need no server, and the
# Windows adapters' own tests (tests/win32). GoogleTest is built from the
# sources Debian ships.
if(PELORIN_BUILD_TESTS)
  enable_testing()
  set(PELORIN_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PELORIN_GOOGLETEST_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  file(GLOB win32_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/win32/*.cpp)
  set(portable_tests
    util/text_test.cpp util/codepage_test.cpp
    script/json_object_test.cpp script/regex_object_test.cpp
    http/header_helpers_test.cpp
    platform/script_host_test.cpp platform/message_pump_test.cpp)
  list(TRANSFORM portable_tests PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/)
  add_executable(test_wine ${portable_tests} ${win32_test_sources})
  target_compile_options(test_wine PRIVATE ${PELORIN_WARNINGS})
  target_include_directories(test_wine PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(test_wine PRIVATE pelorin_winui gtest gmock ws2_32)
  target_compile_definitions(test_wine PRIVATE PELORIN_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  # One Wine prefix for the build, made once before the tests run. Wine's
  # Recycle Bin is the desktop trash of XDG_DATA_HOME: kept in the build too.
  set(wine_env WINEPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wine-prefix WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml=" XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/wine-data)
  add_test(NAME wine_prefix COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ${PELORIN_WINE} wineboot -i)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine)
  add_test(NAME wine_units COMMAND test_wine)
  set_tests_properties(wine_units PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_env}")
endif()
