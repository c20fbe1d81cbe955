# The Debian package, made by cpack -G DEB from the install tree of a build with the window:
# scripts/build-deb.sh builds one; tests/packaging checks it. Its dependencies are those of
# the libraries its programs and module link (dpkg-shlibdeps), with the interpreter the
# module is built for and numpy.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantoril)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vantoril developers <developers@vantoril.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "measure how the blackness of pictures is distributed")
set(CPACK_PACKAGE_DESCRIPTION
    "Vantoril measures the balance of a picture's blackness: the X and Y balance\n"
    "of the centre of blackness, the Rect_Balance and the average brightness.\n"
    "It holds the window, the command-line tool vantoril-balance and the Python\n"
    "module vantoril.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/prebuild.cmake)
# The module's site folder is found for the installed prefix (/usr), not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
get_property(python GLOBAL PROPERTY vantoril_python)
# Opened at run time by a run that writes a manifest (engine/digest.cpp): dpkg-shlibdeps
# cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3")
if(python)
  execute_process(COMMAND ${python} -c "import sys; print('%d.%d' % sys.version_info[:2])"
                  OUTPUT_VARIABLE python_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The module's name carries the interpreter's version: it loads in that one only.
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)$" python_version "${python_version}")
  math(EXPR python_minor_next "${CMAKE_MATCH_2} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3, python3 (>= ${python_version}~), "
      "python3 (<< ${CMAKE_MATCH_1}.${python_minor_next}), python3-numpy")
  string(JOIN "" CPACK_DEBIAN_PACKAGE_DEPENDS ${CPACK_DEBIAN_PACKAGE_DEPENDS})
endif()

# What Debian asks of every package beside the files: its copyright and changelog (a
# native package's: no Debian revision).
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
          > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(vantoril_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vantoril)

include(CPack)
