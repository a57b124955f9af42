# The key pairs of the signed JSON documents are build settings. A maker points TARN_KEYS_DIR at a
# folder holding "document.pem", "immutable.pem" and "updater.pem" (RSA-1024 private keys, PEM);
# without one the build makes a development set of its own below the build tree.
set(TARN_KEYS_DIR "" CACHE PATH "Folder of the settings key pairs (document.pem, immutable.pem, updater.pem)")

find_program(OPENSSL_PROGRAM openssl REQUIRED)
find_package(OpenSSL REQUIRED)
# Only the tests: the documents' earlier implementation, which those already on machines were
# signed with, checks that the installer's reads and writes them the same.
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

if(TARN_KEYS_DIR)
  set(_keys_dir ${TARN_KEYS_DIR})
else()
  set(_keys_dir ${CMAKE_BINARY_DIR}/dev-keys)
  file(MAKE_DIRECTORY ${_keys_dir})
endif()

set(TARN_KEYS_TEXT_DIR ${CMAKE_BINARY_DIR}/keys)
file(MAKE_DIRECTORY ${TARN_KEYS_TEXT_DIR})

# One-line Base64 of the DER forms: PKCS#8 for private keys, SubjectPublicKeyInfo for public ones.
function(_tarn_key_text pem out_var)
  execute_process(
    COMMAND ${OPENSSL_PROGRAM} ${ARGN} -in ${pem} -outform DER
    COMMAND ${OPENSSL_PROGRAM} base64 -A
    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "Cannot read key ${pem}: ${err}")
  endif()
  set(${out_var} ${text} PARENT_SCOPE)
endfunction()

foreach(role document immutable updater)
  set(pem ${_keys_dir}/${role}.pem)
  if(NOT EXISTS ${pem})
    if(TARN_KEYS_DIR)
      message(FATAL_ERROR "TARN_KEYS_DIR has no ${role}.pem")
    endif()
    execute_process(
      COMMAND ${OPENSSL_PROGRAM} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out ${pem}
      RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Cannot make the development key ${pem}")
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pem})
  _tarn_key_text(${pem} ${role}_private pkcs8 -topk8 -nocrypt)
  _tarn_key_text(${pem} ${role}_public pkey -pubout)
  file(WRITE ${TARN_KEYS_TEXT_DIR}/${role}-public.b64 "${${role}_public}")
endforeach()

set(TARN_DOCUMENT_PUBLIC_KEY ${document_public})
set(TARN_DOCUMENT_PRIVATE_KEY ${document_private})
set(TARN_IMMUTABLE_PRIVATE_KEY ${immutable_private})
set(TARN_IMMUTABLE_PUBLIC_KEY ${immutable_public})
set(TARN_UPDATER_PRIVATE_KEY ${updater_private})

set(TARN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/installer)
configure_file(${CMAKE_CURRENT_LIST_DIR}/SettingsKeys.h.in ${TARN_GENERATED_DIR}/SettingsKeys.h @ONLY)

# The signing tool and the signed "settings" resources.
add_subdirectory(tools/sign-document)

# The targets of this folder exist only at its end: wire the signed documents into them there.
function(_tarn_settings_targets)
  target_include_directories(installer_core PUBLIC ${TARN_GENERATED_DIR})
  target_link_libraries(installer_core PUBLIC OpenSSL::Crypto nlohmann_json::nlohmann_json)
  target_link_libraries(installer_tests PRIVATE PkgConfig::CRYPTOPP)
  # The settings tests check the shipped documents as the build signed them.
  add_dependencies(installer_tests settings_resources)
  target_compile_definitions(installer_tests PRIVATE TARN_SETTINGS_RESOURCE_DIR="${TARN_SETTINGS_RESOURCE_DIR}")
endfunction()
cmake_language(DEFER CALL _tarn_settings_targets)
