# Makes the test code-signing authorities with the openssl tool, at build
# time, so no private key is ever kept in the repository.
#
#   cmake -DOPENSSL=... -DCONFIG=extensions.cnf -DOUT=FOLDER -P make_signing_certs.cmake
#
# maker-root          the maker's test root (the anchor the tests configure)
# maker-intermediate  its code-signing intermediate
# maker-leaf          "Developer ID Application: Talvo Systems, Inc. (TVD8Q2)", code signing
# maker-mail          the maker's name, but for mail only (no code-signing purpose)
# stranger-leaf       code signing under the maker's root, another publisher
# other-root, other-leaf  an unrelated root and its code-signing leaf (maker's name)
# Each has NAME.pem and NAME.key.

file(MAKE_DIRECTORY ${OUT})

function(run)
  execute_process(COMMAND ${OPENSSL} ${ARGN} WORKING_DIRECTORY ${OUT}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${errors}")
  endif()
endfunction()

set(KEY -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)

function(root name common_name)
  run(req -x509 -config ${CONFIG} -extensions root ${KEY} -keyout ${name}.key
      -out ${name}.pem -days 3650 -subj "/O=Vandry testbed/CN=${common_name}")
endfunction()

function(issued name common_name issuer extensions serial)
  run(req -new -config ${CONFIG} ${KEY} -keyout ${name}.key -out ${name}.csr
      -subj "/O=Vandry testbed/CN=${common_name}")
  run(x509 -req -in ${name}.csr -CA ${issuer}.pem -CAkey ${issuer}.key -set_serial ${serial}
      -days 3650 -extfile ${CONFIG} -extensions ${extensions} -out ${name}.pem)
  file(REMOVE ${OUT}/${name}.csr)
endfunction()

root(maker-root "Talvo Test Root CA")
issued(maker-intermediate "Talvo Test Code Signing CA" maker-root intermediate 2)
issued(maker-leaf "Developer ID Application: Talvo Systems, Inc. (TVD8Q2)"
       maker-intermediate code_signing 3)
issued(maker-mail "Talvo Systems, Inc. Mail" maker-intermediate mail_signing 4)
issued(stranger-leaf "Developer ID Application: Someone Else Ltd (ZZ0000)"
       maker-intermediate code_signing 5)
root(other-root "Unrelated Test Root CA")
issued(other-leaf "Developer ID Application: Talvo Systems, Inc. (TVD8Q2)"
       other-root code_signing 6)
