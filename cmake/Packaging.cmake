# Installation and the Debian package:
#
#   cmake --build build && (cd build && cpack -G DEB)   -> kv5flashupload_<version>-<revision>_<arch>.deb
#
# The package holds the window program (KV5FlashUpload), the command line
# (kv5flash), the simulated dock (kv5-dock-sim), stripped; the desktop entry
# and icons (resources/CMakeLists.txt installs them), the AppStream metadata,
# the man pages, kv5flash's shell completion, the USB dock id table and its
# udev rule, and what Debian wants of every package: the copyright file, the
# Debian changelog and lintian's overrides with their reasons. lintian,
# desktop-file-validate and appstreamcli accept it (tests/package checks).
include(GNUInstallDirs)

# Directories made by the installation are 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(KV5_PACKAGE_MAINTAINER "KV5 Flash Upload Utility maintainers <kv5flashupload@example.org>"
    CACHE STRING "The Debian package's Maintainer, \"Name <address>\"; also signs its changelog entry")
set(KV5_DEBIAN_REVISION 1 CACHE STRING "The Debian revision: the part of the package version after the '-'")
set(KV5_DEBIAN_VERSION ${PROJECT_VERSION}-${KV5_DEBIAN_REVISION})

set(kv5_package_dir ${PROJECT_BINARY_DIR}/packaging)
set(kv5_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/kv5flashupload)
file(MAKE_DIRECTORY ${kv5_package_dir})

# The Debian changelog: its newest entry carries this version and maintainer
# (packaging/debian/changelog.in). Its date is this release's date, which the
# AppStream metadata repeats. A new release with news of its own adds an entry
# above, naming its version in place of the one an older entry now has.
set(kv5_changelog_in ${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kv5_changelog_in})
file(STRINGS ${kv5_changelog_in} kv5_signature REGEX "^ -- " LIMIT_COUNT 1)
if(NOT kv5_signature MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "${kv5_changelog_in}: no date in its newest entry's signature line")
endif()
set(kv5_day ${CMAKE_MATCH_1})
set(kv5_year ${CMAKE_MATCH_3})
set(kv5_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND kv5_months ${CMAKE_MATCH_2} kv5_month)
if(kv5_month LESS 0)
  message(FATAL_ERROR "${kv5_changelog_in}: '${CMAKE_MATCH_2}' is not a month")
endif()
math(EXPR kv5_month "${kv5_month} + 1")
string(REGEX REPLACE "^(.)$" "0\\1" kv5_month ${kv5_month})
string(REGEX REPLACE "^(.)$" "0\\1" kv5_day ${kv5_day})
set(KV5_RELEASE_DATE ${kv5_year}-${kv5_month}-${kv5_day})
configure_file(${kv5_changelog_in} ${kv5_package_dir}/changelog.Debian @ONLY)

# The AppStream metadata of the window program (resources/), with this release.
set(kv5_metainfo io.github.kv5flashupload.KV5FlashUpload.metainfo.xml)
configure_file(${PROJECT_SOURCE_DIR}/resources/${kv5_metainfo}.in ${kv5_package_dir}/${kv5_metainfo} @ONLY)

# Man pages and the changelog are installed compressed (gzip -9n: no name or
# time stamp inside, so the same text gives the same file).
find_program(KV5_GZIP gzip REQUIRED)
set(kv5_gzipped)
foreach(source
    ${PROJECT_SOURCE_DIR}/packaging/man/kv5flash.1
    ${PROJECT_SOURCE_DIR}/packaging/man/kv5-dock-sim.1
    ${PROJECT_SOURCE_DIR}/packaging/man/KV5FlashUpload.1
    ${kv5_package_dir}/changelog.Debian)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${kv5_package_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${kv5_package_dir}/gzip/${name}
    COMMAND ${KV5_GZIP} -9nf ${kv5_package_dir}/gzip/${name}
    COMMAND ${CMAKE_COMMAND} -E rename ${kv5_package_dir}/gzip/${name}.gz ${kv5_package_dir}/${name}.gz
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND kv5_gzipped ${kv5_package_dir}/${name}.gz)
endforeach()
add_custom_target(kv5_package_files ALL DEPENDS ${kv5_gzipped})

install(TARGETS kv5flash kv5-dock-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET KV5FlashUpload)
  install(TARGETS KV5FlashUpload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# A stripped installation (cpack, cmake --install --strip) also leaves out the
# compiler's notes (.comment, .note), as Debian's own packages do; the build id
# (.note.gnu.build-id) stays and names the build the program came from.
foreach(program kv5flash kv5-dock-sim KV5FlashUpload)
  if(TARGET ${program} AND CMAKE_STRIP)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endif()
endforeach()
install(FILES
  ${kv5_package_dir}/kv5flash.1.gz
  ${kv5_package_dir}/kv5-dock-sim.1.gz
  ${kv5_package_dir}/KV5FlashUpload.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kv5_package_dir}/${kv5_metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/kv5flash.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kv5flash)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/_kv5flash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${kv5_package_dir}/changelog.Debian.gz
        DESTINATION ${kv5_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kv5flashupload)
# Real USB docks: the dock id table (read at start-up; see the file) and the
# udev rule that lets the logged-in user open the docks it lists.
install(FILES ${PROJECT_SOURCE_DIR}/resources/kv5-docks.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/kv5flash)
install(FILES ${PROJECT_SOURCE_DIR}/resources/70-kv5-docks.rules DESTINATION lib/udev/rules.d)

set(CPACK_PACKAGE_NAME kv5flashupload)
set(CPACK_PACKAGE_VENDOR "KV5 Flash Upload Utility")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KV5_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Writes firmware into KV5 docking stations over USB or Ethernet")
# One line of the text is one line of the package's description (80 columns
# at most, with the space Debian puts before each).
set(CPACK_PACKAGE_DESCRIPTION
"KV5FlashUpload (a window) and kv5flash (the command line) upload firmware to
KV5 gas-detector docking stations, read the firmware they hold, clear their
EEProm fields, set their clock and request a test e-mail. kv5-dock-sim serves
simulated docks on loopback addresses for trying the programs without a dock.")
if(KV5_KERNELS_ARE_STANDINS)
  # A package built without the dock maker's kernels says so.
  string(APPEND CPACK_PACKAGE_DESCRIPTION "

This build carries stand-in boot kernels only: uploads to real docks need the
kernel folder (kv5flash --kernel-dir, or KV5_KERNEL_DIR).")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KV5_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs go in without their symbols and debug information (the build
# tree keeps both).
set(CPACK_STRIP_FILES ON)
# The window needs a Qt platform plugin and the history needs Qt's SQLite
# driver; both are plugins, which no library pulls in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6sql6-sqlite")
include(CPack)
