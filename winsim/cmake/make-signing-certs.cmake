# Makes the build's code-signing material in the build tree (never committed). Run with
# -DOUT=<dir> -DSUBJECT=<the build signer's subject in Windows' X.500 form>.
#   root.pem                     the build's code-signing root; trusted-roots/ holds a copy
#   build-signer.pem             key, leaf (SUBJECT) and root: what the build signs with
#   untrusted-signer.pem         key, leaf (SUBJECT) and a root that no machine trusts
#   stranger-signer.pem          key and leaf under the build root whose subject is no trusted publisher
include(${CMAKE_CURRENT_LIST_DIR}/openssl-script.cmake)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/trusted-roots)

openssl_config(${OUT}/openssl.cnf "
[signer_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
")

# "C=DE, S=Berlin, OID.2.5.4.15=x" -> "/C=DE/ST=Berlin/2.5.4.15=x", keeping the order.
function(openssl_subject windows out)
  string(REPLACE ", " ";" parts "${windows}")
  set(result "")
  foreach(part IN LISTS parts)
    string(FIND "${part}" "=" eq)
    string(SUBSTRING "${part}" 0 ${eq} key)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${part}" ${from} -1 value)
    string(REPLACE "/" "\\/" value "${value}")
    if(key STREQUAL "S")
      set(key ST)
    elseif(key STREQUAL "E")
      set(key emailAddress)
    elseif(key STREQUAL "SERIALNUMBER")
      set(key serialNumber)
    elseif(key MATCHES "^OID\\.(.*)$")
      set(key ${CMAKE_MATCH_1})
    endif()
    string(APPEND result "/${key}=${value}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(make_root name subject)
  openssl_run(req -x509 -config ${OUT}/openssl.cnf -extensions root_ext -newkey rsa:2048 -nodes -days 3650
      -subj "${subject}" -keyout ${OUT}/${name}.key -out ${OUT}/${name}.pem)
endfunction()

# <name>.pem: the leaf's key, the leaf and its root, as signtool /f takes them.
function(make_signer name root subject)
  openssl_run(req -new -config ${OUT}/openssl.cnf -newkey rsa:2048 -nodes -subj "${subject}"
      -keyout ${OUT}/${name}.key -out ${OUT}/${name}.csr)
  openssl_run(x509 -req -in ${OUT}/${name}.csr -CA ${OUT}/${root}.pem -CAkey ${OUT}/${root}.key -CAcreateserial
      -CAserial ${OUT}/${root}.srl -days 3650 -extfile ${OUT}/openssl.cnf -extensions signer_ext
      -out ${OUT}/${name}.crt)
  file(READ ${OUT}/${name}.key key)
  file(READ ${OUT}/${name}.crt leaf)
  file(READ ${OUT}/${root}.pem rootpem)
  file(WRITE ${OUT}/${name}.pem "${key}${leaf}${rootpem}")
  file(REMOVE ${OUT}/${name}.csr ${OUT}/${name}.key)
endfunction()

openssl_subject("${SUBJECT}" signer_subject)
make_root(root "/O=Winsim Build/CN=Winsim Build Code Signing Root")
make_root(untrusted-root "/O=Winsim Build/CN=Winsim Untrusted Root")
make_signer(build-signer root "${signer_subject}")
make_signer(untrusted-signer untrusted-root "${signer_subject}")
make_signer(stranger-signer root "/C=XX/ST=Nowhere/L=Nowhere/O=Stranger Software/CN=Stranger Software")
file(COPY ${OUT}/root.pem DESTINATION ${OUT}/trusted-roots)
