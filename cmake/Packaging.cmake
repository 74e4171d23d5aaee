# Installation and the Debian package:
#
#   cmake --build build && (cd build && cpack -G DEB)   -> kv5flashupload_<version>_<arch>.deb
#
# The package holds the window program (KV5FlashUpload), the command line
# (kv5flash), the simulated dock (kv5-dock-sim), the desktop entry and icons
# (resources/CMakeLists.txt installs them) and the man pages.
include(GNUInstallDirs)

install(TARGETS kv5flash kv5-dock-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET KV5FlashUpload)
  install(TARGETS KV5FlashUpload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/packaging/man/kv5flash.1
  ${PROJECT_SOURCE_DIR}/packaging/man/kv5-dock-sim.1
  ${PROJECT_SOURCE_DIR}/packaging/man/KV5FlashUpload.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Real USB docks: the dock id table (read at start-up; see the file) and the
# udev rule that lets the logged-in user open the docks it lists.
install(FILES ${PROJECT_SOURCE_DIR}/resources/kv5-docks.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/kv5flash)
install(FILES ${PROJECT_SOURCE_DIR}/resources/70-kv5-docks.rules DESTINATION lib/udev/rules.d)

set(CPACK_PACKAGE_NAME kv5flashupload)
set(CPACK_PACKAGE_VENDOR "KV5 Flash Upload Utility")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KV5 Flash Upload Utility maintainers <kv5flashupload@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Writes firmware into KV5 docking stations over USB or Ethernet")
set(CPACK_PACKAGE_DESCRIPTION
    "KV5FlashUpload (window) and kv5flash (command line) upload firmware to KV5 gas-detector docking stations, "
    "read the firmware they hold, clear their EEProm fields, set their clock and request a test e-mail. "
    "kv5-dock-sim serves simulated docks on loopback addresses for trying the programs without a dock.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window needs a Qt platform plugin, which no library pulls in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
if(KV5_KERNELS_ARE_STANDINS)
  # A package built without the dock maker's kernels says so.
  string(APPEND CPACK_PACKAGE_DESCRIPTION
         " This build carries stand-in boot kernels only: uploads to real docks need the kernel folder "
         "(kv5flash --kernel-dir, or KV5_KERNEL_DIR).")
endif()
include(CPack)
