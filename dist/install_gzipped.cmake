# Included by the install scripts of dist/install.cmake: installs a file gzip-compressed, without
# a name or time stamp in the gzip header, so that two builds of the same sources give the same
# bytes (Debian wants manual pages and changelogs compressed so).
function(routegate_install_gzipped source name destination staged)
  file(MAKE_DIRECTORY "${staged}")
  execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${staged}/${name}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source}: ${failed}")
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${destination}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${staged}/${name}")
endfunction()
