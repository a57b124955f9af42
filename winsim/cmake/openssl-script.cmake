# What the certificate scripts share: openssl, and a configuration whose request section and CA
# extensions are common, followed by the script's own extension sections.
#   openssl_config(<file> <extra sections>)
#   openssl_run(<openssl arguments>...)   fails the script with openssl's own message
find_program(OPENSSL openssl REQUIRED)

function(openssl_config file extra)
  file(WRITE ${file} "
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[root_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
${extra}")
endfunction()

function(openssl_run)
  execute_process(COMMAND ${OPENSSL} ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
endfunction()
