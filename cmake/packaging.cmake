# Installation (cmake --install) and the Debian packages (cpack).
#
# Two install components, one Debian package each:
#   cli     -> pelorin: the command line, the storage emulator (to try the
#              program without an account), the message catalogue, the manual
#              page, bash completion. No GUI toolkit, so it suits servers.
#   window  -> pelorin-window: the window program with the desktop entry and
#              icons; depends on pelorin of the same version and on wx.
# The packages' library dependencies are worked out from the libraries the
# programs link (dpkg-shlibdeps), so they are the Debian packages that hold
# them.
include(GNUInstallDirs)

if(TARGET pelorin)
  install(TARGETS pelorin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
endif()
if(TARGET pelorin-storage-emulator)
  install(TARGETS pelorin-storage-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT cli)
endif()

set(pelorin_data ${CMAKE_CURRENT_SOURCE_DIR}/data)
if(TARGET pelorin-window)
  install(TARGETS pelorin-window RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
  install(FILES ${pelorin_data}/pelorin.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT window)
  install(FILES ${pelorin_data}/icons/pelorin.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT window)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${pelorin_data}/icons/hicolor/${size}x${size}/pelorin.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            COMPONENT window)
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
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pelorin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT cli)

install(FILES ${pelorin_data}/pelorin.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME pelorin
        COMPONENT cli)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT cli)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Pelorin developers <pelorin@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_COMPONENTS_ALL cli)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME pelorin)
set(CPACK_DEBIAN_CLI_DESCRIPTION
    "move the pictures of an article to your own storage bucket
Pelorin takes an article (HTML or Markdown) whose pictures are linked from other sites,
downloads every picture, uploads it to your own bucket of the storage service and gives
the article back with every link pointing at the new copy. This package holds the
command line, which needs no desktop; a local stand-in for the storage service comes
with it. The window is in pelorin-window.")
if(TARGET pelorin-window)
  list(APPEND CPACK_COMPONENTS_ALL window)
  set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS pelorin-window)
  set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME pelorin-window)
  set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION web)
  set(CPACK_DEBIAN_WINDOW_DESCRIPTION
      "move the pictures of an article to your own storage bucket (window)
The window of Pelorin: paste an article, press one button, and its pictures are
moved to your own bucket of the storage service and the article relinked. `pelorin`
without a command opens it when there is a display.")
  # The window program and pelorin of the same build go together.
  set(CPACK_COMPONENT_WINDOW_DEPENDS cli)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # The window's Chinese labels need a CJK font.
  set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "fonts-noto-cjk")
endif()
include(CPack)

# The packages' test checks the window's package only where the window is
# built.
if(TARGET test_package)
  target_compile_definitions(test_package PRIVATE
    PELORIN_WINDOW_BUILT=$<BOOL:${PELORIN_BUILD_GUI}>)
endif()
