# Installation (cmake --install) and the Debian package (cpack -G DEB).
#
# Installed: the binary in bin/, the image engine it loads in quellbox/ under the library folder, the
# example configuration as share/quellbox/config.yaml (the user service copies it to
# ~/.config/quellbox/config.yaml on its first start), the README, and the systemd user unit in
# lib/systemd/user/, which systemd searches under /usr and /usr/local.
include(GNUInstallDirs)

install(TARGETS quellbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quellbox_image_engine LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/quellbox)
set_target_properties(quellbox PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/quellbox")
install(FILES ${PROJECT_SOURCE_DIR}/config/default.yaml DESTINATION ${CMAKE_INSTALL_DATADIR}/quellbox
        RENAME config.yaml)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names absolute paths, and cpack installs under another prefix than cmake --install does:
# it is written at install time, from the prefix of that installation, into a file of that
# installation's own, so that two installations from one build tree at once (a cpack beside a cmake
# --install) never take each other's unit.
install(CODE "
  set(QUELLBOX_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(QUELLBOX_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/quellbox\")
  set(QUELLBOX_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  string(SHA1 installation \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(unit_dir \"${CMAKE_BINARY_DIR}/packaging/\${installation}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/quellbox.service.in\" \"\${unit_dir}/quellbox.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE FILES \"\${unit_dir}/quellbox.service\")
  file(REMOVE_RECURSE \"\${unit_dir}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quellbox)
set(CPACK_PACKAGE_VENDOR Quellbox)
set(CPACK_PACKAGE_CONTACT "Quellbox maintainers <quellbox@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local pre-processing proxy for coding assistants")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Sits between a coding assistant and its model servers, speaking the OpenAI-compatible\n chat-completions interface on both sides; answers simple requests locally and shortens long\n messages before they leave the machine.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Depends: from the shared libraries the binary needs, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
