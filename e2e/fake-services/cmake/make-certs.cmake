# Makes the TLS material of the fake services: a trusted test root, an untrusted root,
# and a server certificate for 127.0.0.1/localhost from each. Run with -DOUT=<dir>.
find_program(OPENSSL openssl REQUIRED)
file(MAKE_DIRECTORY ${OUT})

file(WRITE ${OUT}/openssl.cnf "
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[root_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
")

function(run)
  execute_process(COMMAND ${OPENSSL} ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
endfunction()

foreach(kind test untrusted)
  set(root ${OUT}/${kind}-root)
  run(req -x509 -config ${OUT}/openssl.cnf -extensions root_ext -newkey ec
      -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650
      -subj "/O=Fake Services/CN=Fake Services ${kind} root"
      -keyout ${root}.key -out ${root}.pem)
  set(server ${OUT}/${kind}-server)
  run(req -new -config ${OUT}/openssl.cnf -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
      -nodes -subj "/O=Fake Services/CN=127.0.0.1" -keyout ${server}.key -out ${server}.csr)
  run(x509 -req -in ${server}.csr -CA ${root}.pem -CAkey ${root}.key -CAcreateserial
      -CAserial ${root}.srl -days 825 -extfile ${OUT}/openssl.cnf -extensions server_ext
      -out ${server}.pem)
  file(REMOVE ${server}.csr)
endforeach()
