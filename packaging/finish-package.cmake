# Run by CPack on the staged files just before the Debian packages are made:
# each package has its copyright file and its changelog, compressed with
# gzip -9n as Debian wants, in its own doc folder; the man page is
# compressed too. A plain install keeps the man page as it is.
# Each component is staged in a folder of its own, named for it.
set(packages tool swfflip lib libswfflip1 dev libswfflip-dev python python3-swfflip)
list(LENGTH packages count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET packages ${i} component)
  list(GET packages ${j} package)
  set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}/usr")
  if(NOT EXISTS "${stage}")
    # Depending on the CPack version the staged tree may already be the prefix.
    set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
  endif()
  if(NOT EXISTS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
    continue()
  endif()
  set(doc "${stage}/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY "${CPACK_SWFFLIP_PACKAGING_DIR}/copyright" DESTINATION "${doc}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND gzip -9n -c "${CPACK_SWFFLIP_PACKAGING_DIR}/changelog"
                  OUTPUT_FILE "${doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
  if(EXISTS "${stage}/share/man/man1/swfflip.1")
    execute_process(COMMAND gzip -9nf "${stage}/share/man/man1/swfflip.1"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
