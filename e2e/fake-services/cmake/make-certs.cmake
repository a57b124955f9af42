# Makes the TLS material of the fake services: a trusted test root, an untrusted root,
# and a server certificate for 127.0.0.1/localhost from each. Run with -DOUT=<dir> and, for the
# service hosts that test machines route to loopback, -DNAMES=<name,name...>.
include(${CMAKE_CURRENT_LIST_DIR}/../../../winsim/cmake/openssl-script.cmake)
file(MAKE_DIRECTORY ${OUT})
set(_alt_names "IP:127.0.0.1, DNS:localhost")
string(REPLACE "," ";" _names "${NAMES}")
foreach(name IN LISTS _names)
  string(APPEND _alt_names ", DNS:${name}")
endforeach()

openssl_config(${OUT}/openssl.cnf "
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = ${_alt_names}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
")

foreach(kind test untrusted)
  set(root ${OUT}/${kind}-root)
  openssl_run(req -x509 -config ${OUT}/openssl.cnf -extensions root_ext -newkey ec
      -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650
      -subj "/O=Fake Services/CN=Fake Services ${kind} root"
      -keyout ${root}.key -out ${root}.pem)
  set(server ${OUT}/${kind}-server)
  openssl_run(req -new -config ${OUT}/openssl.cnf -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
      -nodes -subj "/O=Fake Services/CN=127.0.0.1" -keyout ${server}.key -out ${server}.csr)
  openssl_run(x509 -req -in ${server}.csr -CA ${root}.pem -CAkey ${root}.key -CAcreateserial
      -CAserial ${root}.srl -days 825 -extfile ${OUT}/openssl.cnf -extensions server_ext
      -out ${server}.pem)
  file(REMOVE ${server}.csr)
endforeach()
