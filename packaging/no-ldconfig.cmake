# SPDX-License-Identifier: GPL-3.0-or-later
# Run by cpack once the Debian packages are made. CPack's DEB generator gives
# a package with a shared library below /usr/lib maintainer scripts that call
# ldconfig, with no way to turn that off; Debian wants the ldconfig trigger
# instead (packaging/triggers, which the library package carries), so such a
# package is made again without the two scripts.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(dir ${CPACK_PACKAGE_DIRECTORY}/no-ldconfig)
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND dpkg-deb -R ${package} ${dir} COMMAND_ERROR_IS_FATAL ANY)
  if(EXISTS ${dir}/DEBIAN/postinst OR EXISTS ${dir}/DEBIAN/postrm)
    file(REMOVE ${dir}/DEBIAN/postinst ${dir}/DEBIAN/postrm)
    execute_process(COMMAND dpkg-deb --root-owner-group -b ${dir} ${package} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${dir})
endforeach()
