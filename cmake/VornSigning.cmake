# Code signing of plug-ins: every plug-in file carries a detached CMS signature "<file>.sig"
# that the host checks against its trust folder before loading the file.
#
# Without VORN_SIGNING_CERT/VORN_SIGNING_KEY the build makes a development CA once, in
# <build>/dev-ca, signs with its code-signing certificate and puts the CA certificate (never
# its key) in the default trust folder "trust" beside the programs.
set(VORN_SIGNING_CERT "" CACHE FILEPATH "Code-signing certificate (PEM) for plug-ins; empty: the development CA's")
set(VORN_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM) of VORN_SIGNING_CERT")
set(VORN_SIGN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../scripts/vorn-sign.sh)

if(VORN_SIGNING_CERT AND VORN_SIGNING_KEY)
    set(VORN_SIGNING_CERT_IN_USE ${VORN_SIGNING_CERT})
    set(VORN_SIGNING_KEY_IN_USE ${VORN_SIGNING_KEY})
else()
    set(VORN_DEV_CA_DIR ${CMAKE_BINARY_DIR}/dev-ca)
    execute_process(
        COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/make-dev-ca.sh ${VORN_DEV_CA_DIR}
        COMMAND_ERROR_IS_FATAL ANY)
    set(VORN_SIGNING_CERT_IN_USE ${VORN_DEV_CA_DIR}/dev-signer.pem)
    set(VORN_SIGNING_KEY_IN_USE ${VORN_DEV_CA_DIR}/dev-signer.key)
    file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/trust)
    configure_file(${VORN_DEV_CA_DIR}/dev-ca.pem ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/trust/vorn-dev-ca.pem COPYONLY)
endif()

# vorn_sign_file(<target> <file>)
# Signs <file> (for example $<TARGET_FILE:<target>>) each time <target> is built.
function(vorn_sign_file target file)
    add_custom_command(TARGET ${target} POST_BUILD
        # A COMMENT would show a generator expression such as $<TARGET_FILE:...> as written (before
        # CMake 3.26); the arguments of a COMMAND are expanded.
        COMMAND ${CMAKE_COMMAND} -E echo "Signing ${file}"
        COMMAND bash ${VORN_SIGN_SCRIPT} ${VORN_SIGNING_CERT_IN_USE} ${VORN_SIGNING_KEY_IN_USE} ${file}
        VERBATIM)
endfunction()
