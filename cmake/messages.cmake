# The catalogue of the command line's messages: po/zh_CN.po made into a
# binary catalogue under the build tree's "locale" folder, where the program
# finds it uninstalled (app/messages.h), and installed under share/locale.
# The one catalogue is installed as "zh", so every zh_* locale finds it.
find_program(PELORIN_MSGFMT msgfmt REQUIRED)
set(pelorin_catalogue ${CMAKE_CURRENT_BINARY_DIR}/locale/zh/LC_MESSAGES/pelorin.mo)
add_custom_command(
  OUTPUT ${pelorin_catalogue}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/locale/zh/LC_MESSAGES
  COMMAND ${PELORIN_MSGFMT} --check -o ${pelorin_catalogue} ${CMAKE_CURRENT_SOURCE_DIR}/po/zh_CN.po
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/po/zh_CN.po
  VERBATIM)
add_custom_target(pelorin_messages ALL DEPENDS ${pelorin_catalogue})
if(TARGET pelorin)
  add_dependencies(pelorin pelorin_messages)
endif()
install(FILES ${pelorin_catalogue} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/zh/LC_MESSAGES
        COMPONENT cli)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/session/messages.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS PELORIN_INSTALLED_LOCALE_DIR="${CMAKE_INSTALL_FULL_LOCALEDIR}")

# Every marked message has its Chinese, and the catalogue holds no other.
if(PELORIN_BUILD_TESTS)
  add_test(NAME messages_catalogue COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/messages check)
endif()
