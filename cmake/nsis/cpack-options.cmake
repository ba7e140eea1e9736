# Read by cpack for each package it makes: the zip holds one folder named
# after the package; the installer's files go straight into the folder the
# user chose.
if(CPACK_GENERATOR STREQUAL "NSIS")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
