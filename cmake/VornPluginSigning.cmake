# Signing of plug-ins built against an installed Vorn: the host loads only files that carry a
# detached CMS signature "<file>.sig" made by a certificate its trust folder trusts.
set(VORN_SIGNING_CERT "" CACHE FILEPATH "Code-signing certificate (PEM) for plug-ins")
set(VORN_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM) of VORN_SIGNING_CERT")

# vorn_sign_file(<target> <file>)
# Signs <file> (for example $<TARGET_FILE:<target>>) each time <target> is built, when
# VORN_SIGNING_CERT and VORN_SIGNING_KEY name the certificate and its key.
function(vorn_sign_file target file)
    if(NOT VORN_SIGNING_CERT OR NOT VORN_SIGNING_KEY)
        message(STATUS "${target} stays unsigned: set VORN_SIGNING_CERT and VORN_SIGNING_KEY to sign it")
        return()
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        # A COMMENT would show a generator expression such as $<TARGET_FILE:...> as written (before
        # CMake 3.26); the arguments of a COMMAND are expanded.
        COMMAND ${CMAKE_COMMAND} -E echo "Signing ${file}"
        COMMAND bash ${Vorn_SIGN_SCRIPT} ${VORN_SIGNING_CERT} ${VORN_SIGNING_KEY} ${file}
        VERBATIM)
endfunction()
