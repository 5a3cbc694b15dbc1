# Run by CPack once the packages are made. CPack gives a package with a
# shared library a postinst and a postrm that call ldconfig; Debian leaves
# that to the ldconfig trigger, which libswfflip1 activates
# (packaging/libswfflip1/triggers). The two scripts are taken out and the
# package is built again from the same files.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "/libswfflip1_[^/]*\\.deb$")
    set(tree "${package}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    execute_process(COMMAND dpkg-deb --root-owner-group -b "${tree}" "${package}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
  endif()
endforeach()
