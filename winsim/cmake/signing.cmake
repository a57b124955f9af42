# The build's own code signing: certificates made in the build tree, signtool, and the
# functions and variables that let other targets sign what they build.
#
#   WINSIM_SIGNING_DIR          folder of the material (set by the top CMakeLists)
#   WINSIM_SIGNING_SUBJECT      the build signer's subject, as CertGetNameStringW prints it
#   WINSIM_SIGN_COMMAND         command that signs the file appended to it (for custom commands)
#   WINSIM_SIGN_DEPENDS         files such a command depends on
#   winsim_sign_target(target)  signs an executable or library after every link
# Machines of tests trust the root: winsim_add_test passes WINSIM_TRUSTED_ROOTS_DIR.
find_program(OSSLSIGNCODE osslsigncode REQUIRED)
target_compile_definitions(winsim PRIVATE WINSIM_OSSLSIGNCODE="${OSSLSIGNCODE}")

set(WINSIM_SIGNING_SUBJECT
  "C=DE, S=Berlin, L=Berlin, OID.1.3.6.1.4.1.311.60.2.1.3=DE, O=Morlend Software Solutions GmbH, OID.2.5.4.15=Private Organization, SERIALNUMBER=HRB 214773 B, CN=Morlend Software Solutions GmbH"
  CACHE STRING "Subject of the build's code-signing certificate (Windows X.500 form, plain values)")

set(_signing_files
  ${WINSIM_SIGNING_DIR}/root.pem ${WINSIM_SIGNING_DIR}/trusted-roots/root.pem
  ${WINSIM_SIGNING_DIR}/build-signer.pem ${WINSIM_SIGNING_DIR}/untrusted-signer.pem
  ${WINSIM_SIGNING_DIR}/stranger-signer.pem)
add_custom_command(OUTPUT ${_signing_files}
  COMMAND ${CMAKE_COMMAND} -DOUT=${WINSIM_SIGNING_DIR} "-DSUBJECT=${WINSIM_SIGNING_SUBJECT}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/make-signing-certs.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/make-signing-certs.cmake ${CMAKE_CURRENT_SOURCE_DIR}/cmake/openssl-script.cmake
  COMMENT "Making the build's code-signing certificates" VERBATIM)
add_custom_target(winsim_signing_certs ALL DEPENDS ${_signing_files})

set(WINSIM_SIGN_COMMAND signtool sign /f ${WINSIM_SIGNING_DIR}/build-signer.pem /fd sha256 CACHE INTERNAL "")
set(WINSIM_SIGN_DEPENDS ${WINSIM_SIGNING_DIR}/build-signer.pem CACHE INTERNAL "")

function(winsim_sign_target target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND signtool sign /f ${WINSIM_SIGNING_DIR}/build-signer.pem /fd sha256 $<TARGET_FILE:${target}>
    COMMENT "Signing ${target}" VERBATIM)
  add_dependencies(${target} winsim_signing_certs)
  # New signing material relinks, and so signs again, what was signed with the old.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${WINSIM_SIGNING_DIR}/build-signer.pem)
  if(NOT target STREQUAL "signtool")
    add_dependencies(${target} signtool)
  endif()
endfunction()
