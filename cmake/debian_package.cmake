# The Debian package (cpack -G DEB): what `cmake --install` installs, depending on the runtime libraries'
# packages as dpkg-shlibdeps finds them. Build it from a tree configured with the prefix /usr (so that the
# autostart entry goes to /etc), for example with .ci/package-test.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "QuorNotify64 developers <developers@quornotify64.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push notifications of the QuorPlayer64 media player in the tray")
set(CPACK_PACKAGE_DESCRIPTION
  "QuorNotify64 runs in the tray beside the QuorPlayer64 media player, one
instance per desktop session, and shows the player's push messages as they
arrive: through the player, or as desktop notifications when the player is
not installed. Its tray menu lists the recent notifications, starts the
player, logs in or out and switches the alert sound. It starts with the
desktop session.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The autostart entry has an absolute destination (/etc): install into the staging tree through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The icon theme's caches and the desktop database are refreshed by the triggers of their own packages.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hicolor-icon-theme")
# The autostart entry is the package's one file in /etc: a conffile, kept on removal, gone with a purge.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "/etc/xdg/autostart/${QN_DESKTOP_ID}.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
include(CPack)
