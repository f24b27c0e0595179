# Run by CPack on the staged tree, before the package is made.
find_program(QSEAL_STRIP strip REQUIRED)
file(GLOB_RECURSE staged_hosts "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/quorvel-seal")
if(NOT staged_hosts)
  message(FATAL_ERROR "no staged bin/quorvel-seal under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(host ${staged_hosts})
  execute_process(COMMAND ${QSEAL_STRIP} --remove-section=.comment --remove-section=.note ${host}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
