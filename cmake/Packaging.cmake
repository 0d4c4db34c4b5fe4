# Installation (cmake --install) and the Debian package (cpack): the two
# commands in bin/, their manual pages in share/man/man1.
include(GNUInstallDirs)

set(VELDMARK_VERSION 1.0.0)

install(TARGETS veldmark veldmark-db RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages are installed compressed, as Debian keeps them.
find_program(GZIP gzip REQUIRED)
set(man_pages "")
foreach(page veldmark.1 veldmark-db.1)
  set(src ${PROJECT_SOURCE_DIR}/docs/${page})
  set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP} -9nc ${src} > ${out}
    DEPENDS ${src} VERBATIM)
  list(APPEND man_pages ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veldmark)
set(CPACK_PACKAGE_VERSION ${VELDMARK_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stock control for one operator at a text console")
set(CPACK_PACKAGE_DESCRIPTION
  "Keeps suppliers and stock lines, raises purchase orders, records deliveries,\nprints a stock report and runs a period end, on dBASE III tables that other\nprograms can open. veldmark-db creates, checks, dumps and reindexes the tables.")
set(CPACK_PACKAGE_CONTACT "VELDMARK developers <veldmark@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The dependencies are the shared libraries the two commands link, as
# dpkg-shlibdeps finds them; printing goes through the spooler's lp.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-client")
set(CPACK_STRIP_FILES ON)
include(CPack)
