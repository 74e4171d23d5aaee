# Makes the Debian package from the build tree (cpack -G DEB), unpacks it with
# dpkg-deb -x into a root of its own and runs kv5flash --version from there.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DVERSION=... -P PackageTest.cmake
find_program(CPACK cpack)
find_program(DPKG_DEB dpkg-deb)
if(NOT CPACK OR NOT DPKG_DEB)
  message("SKIP: cpack or dpkg-deb missing")
  return()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/out
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed (${result}):\n${output}")
endif()
file(GLOB debs ${WORK_DIR}/out/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb, found: ${debs}\n${output}")
endif()

set(root ${WORK_DIR}/root)
execute_process(COMMAND ${DPKG_DEB} -x ${debs} ${root} RESULT_VARIABLE result ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x failed: ${output}")
endif()

foreach(file
    usr/bin/kv5flash usr/bin/kv5-dock-sim usr/bin/KV5FlashUpload
    usr/share/applications/kv5flashupload.desktop
    usr/share/man/man1/kv5flash.1 usr/share/man/man1/kv5-dock-sim.1 usr/share/man/man1/KV5FlashUpload.1)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "the package lacks ${file}")
  endif()
endforeach()
file(GLOB icons ${root}/usr/share/icons/hicolor/*/apps/kv5flashupload.*)
if(NOT icons)
  message(FATAL_ERROR "the package lacks the icon")
endif()

execute_process(COMMAND ${root}/usr/bin/kv5flash --version RESULT_VARIABLE result OUTPUT_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "^kv5flash ${VERSION}\n$")
  message(FATAL_ERROR "kv5flash --version from the package: ${result} '${output}'")
endif()
execute_process(COMMAND ${DPKG_DEB} --field ${debs} Package Version Depends OUTPUT_VARIABLE fields)
message("package ${debs}:\n${fields}")
