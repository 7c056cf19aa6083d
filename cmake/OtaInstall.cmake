# What a device needs, laid out by `cmake --install <build> [--prefix /usr]` (DESTDIR for a
# staging root): the program, the language file at its fixed path, the window system's
# configuration where it looks for it, the fonts that configuration names, a ts.conf.
# Paths that depend on the prefix are worked out when installing, so --prefix holds.
include(GNUInstallDirs)

install(TARGETS velto-ota RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/app/res/zh-CN.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/minigui/res/lang)
install(FILES ${CMAKE_BINARY_DIR}/fonts/velto-16.ufl ${CMAKE_BINARY_DIR}/fonts/velto-16.7z
        DESTINATION ${CMAKE_INSTALL_DATADIR}/minigui/res/font)

# /etc under the prefix /usr (as GNUInstallDirs has it), else <prefix>/etc: the window system
# reads /etc/MiniGUI.cfg and /usr/local/etc/MiniGUI.cfg, tslib /etc/ts.conf.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(prefix STREQUAL \"/usr\")
    set(etc /etc)
  else()
    set(etc \"\${prefix}/etc\")
  endif()
  set(OTA_RES_DIR \"\${prefix}/${CMAKE_INSTALL_DATADIR}/minigui/res\")
  set(OTA_FONT_DIR \"\${OTA_RES_DIR}/font\")
  # One scratch folder per destination: installs into two roots may run at once.
  string(MD5 run \"\$ENV{DESTDIR}\${prefix}\")
  set(scratch \"${CMAKE_BINARY_DIR}/install-\${run}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/app/res/MiniGUI.cfg.in\" \"\${scratch}/MiniGUI.cfg\" @ONLY)
  file(INSTALL DESTINATION \"\${etc}\" TYPE FILE FILES
       \"\${scratch}/MiniGUI.cfg\" \"${PROJECT_SOURCE_DIR}/app/res/ts.conf\")
  file(REMOVE_RECURSE \"\${scratch}\")
")
