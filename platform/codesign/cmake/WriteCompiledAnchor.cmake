# cmake -DPUBLIC_KEY_FILE=… -DTEMPLATE=… -DOUTPUT=… -P WriteCompiledAnchor.cmake
# Writes the translation unit that compiles the build's throw-away anchor into the checking
# programs, from the one-line file that "quorvel-codesign keygen --public-out" writes.
foreach(variable PUBLIC_KEY_FILE TEMPLATE OUTPUT)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "WriteCompiledAnchor.cmake needs -D${variable}=...")
    endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/AnchorKey.cmake)
file(READ "${PUBLIC_KEY_FILE}" QUORVEL_ANCHOR_BASE64)
string(STRIP "${QUORVEL_ANCHOR_BASE64}" QUORVEL_ANCHOR_BASE64)
quorvel_check_anchor_key("${QUORVEL_ANCHOR_BASE64}" "${PUBLIC_KEY_FILE}")
set(QUORVEL_ANCHOR_SOURCE "the throw-away anchor of this build directory")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
