# Installation (cmake --install) and the Debian package (cpack).
#
# Installs the program, the storage emulator (to try the program without an
# account), the desktop entry and icons (with the window), the manual page and
# bash completion. The package's dependencies are worked out from the
# libraries the programs link (dpkg-shlibdeps), so they are the Debian
# packages that hold them.
include(GNUInstallDirs)

if(TARGET pelorin)
  install(TARGETS pelorin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET pelorin-storage-emulator)
  install(TARGETS pelorin-storage-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(pelorin_data ${CMAKE_CURRENT_SOURCE_DIR}/data)
if(PELORIN_BUILD_GUI)
  install(FILES ${pelorin_data}/pelorin.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${pelorin_data}/icons/pelorin.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${pelorin_data}/icons/hicolor/${size}x${size}/pelorin.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()

# The manual page carries the version; installed compressed, as Debian does.
configure_file(${pelorin_data}/pelorin.1 ${CMAKE_CURRENT_BINARY_DIR}/pelorin.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pelorin.1.gz
  COMMAND gzip -9nc pelorin.1 > pelorin.1.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/pelorin.1
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  VERBATIM)
add_custom_target(pelorin_manual ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/pelorin.1.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pelorin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${pelorin_data}/pelorin.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME pelorin)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "move the pictures of an article to your own storage bucket")
set(CPACK_PACKAGE_DESCRIPTION
    "Pelorin takes an article (HTML or Markdown) whose pictures are linked from other sites,
downloads every picture, uploads it to your own bucket of the storage service and gives
the article back with every link pointing at the new copy. It has a window and a command
line; a local stand-in for the storage service comes with it.")
set(CPACK_PACKAGE_CONTACT "Pelorin developers <pelorin@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's Chinese labels need a CJK font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
include(CPack)

# The package's test checks the window's files only where the window is built.
if(TARGET test_package)
  target_compile_definitions(test_package PRIVATE
    PELORIN_WINDOW_BUILT=$<BOOL:${PELORIN_BUILD_GUI}>)
endif()
