# Makes the partner's code-signing leaf under the build's root (never committed). Run with
# -DOUT=<signing folder of the build> -DSUBJECT=<the partner's subject in Windows' X.500 form>.
#   partner-signer.pem   key, leaf (SUBJECT) and root, as signtool /f takes them
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/openssl-script.cmake)

openssl_config(${OUT}/partner-openssl.cnf "
[signer_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
")

# "C=US, PostalCode=1, STREET=x" -> "/C=US/2.5.4.17=1/2.5.4.9=x", keeping the order.
string(REPLACE ", " ";" parts "${SUBJECT}")
set(subject "")
foreach(part IN LISTS parts)
  string(FIND "${part}" "=" eq)
  string(SUBSTRING "${part}" 0 ${eq} key)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${part}" ${from} -1 value)
  string(REPLACE "/" "\\/" value "${value}")
  if(key STREQUAL "S")
    set(key ST)
  elseif(key STREQUAL "PostalCode")
    set(key 2.5.4.17)
  elseif(key STREQUAL "STREET")
    set(key 2.5.4.9)
  elseif(key MATCHES "^OID\\.(.*)$")
    set(key ${CMAKE_MATCH_1})
  endif()
  string(APPEND subject "/${key}=${value}")
endforeach()

openssl_run(req -new -config ${OUT}/partner-openssl.cnf -newkey rsa:2048 -nodes -subj "${subject}"
    -keyout ${OUT}/partner-signer.key -out ${OUT}/partner-signer.csr)
openssl_run(x509 -req -in ${OUT}/partner-signer.csr -CA ${OUT}/root.pem -CAkey ${OUT}/root.key -CAcreateserial
    -CAserial ${OUT}/root.srl -days 3650 -extfile ${OUT}/partner-openssl.cnf -extensions signer_ext
    -out ${OUT}/partner-signer.crt)
file(READ ${OUT}/partner-signer.key key)
file(READ ${OUT}/partner-signer.crt leaf)
file(READ ${OUT}/root.pem rootpem)
file(WRITE ${OUT}/partner-signer.pem "${key}${leaf}${rootpem}")
file(REMOVE ${OUT}/partner-signer.csr ${OUT}/partner-signer.key)
