# Run by CPack on the staged files just before the Debian package is made:
# Debian wants the man page and the changelog compressed with gzip -9n, and
# the copyright file beside them. A plain install keeps the man page as it is.
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr")
if(NOT EXISTS "${stage}/bin/swfflip")
  # Depending on the CPack version the staged tree may already be the prefix.
  set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
set(doc "${stage}/share/doc/swfflip")
file(MAKE_DIRECTORY "${doc}")
file(COPY "${CPACK_SWFFLIP_PACKAGING_DIR}/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND gzip -9n -c "${CPACK_SWFFLIP_PACKAGING_DIR}/changelog"
                OUTPUT_FILE "${doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nf "${stage}/share/man/man1/swfflip.1" COMMAND_ERROR_IS_FATAL ANY)
