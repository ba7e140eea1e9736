# Windows targets: the window front end, pelorin.exe, the zip, and the tests
# that run under Wine.

# The Win32 window: the only code that talks to the window system.
file(GLOB winui_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/winui/*.cpp)
list(REMOVE_ITEM winui_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/winui/main.cpp)
add_library(pelorin_winui STATIC ${winui_sources})
target_include_directories(pelorin_winui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(pelorin_winui PUBLIC pelorin_app comctl32 gdi32 user32)
target_compile_options(pelorin_winui PRIVATE ${PELORIN_WARNINGS})

# One program for both faces: a console program (so the command line's
# output reaches the console and pipes) that lets go of a console of its own
# when it opens the window.
add_executable(pelorin src/winui/main.cpp)
target_compile_options(pelorin PRIVATE ${PELORIN_WARNINGS})
target_link_options(pelorin PRIVATE -municode)
target_link_libraries(pelorin PRIVATE pelorin_winui)

install(TARGETS pelorin RUNTIME DESTINATION .)
install(FILES README.md DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME pelorin)
set(CPACK_SYSTEM_NAME windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
