# cmake -DNODE=… -DPOSTJECT=… -DNODE_BINARY=… -DSOURCES=… -DBUNDLER=… -DCONFIG=… -DSCRIPT=…
#       -DBLOB=… -DEXECUTABLE=… [-DTEST_KNOBS=OFF] [-DSTRIP=…] -P MakeSingleExecutable.cmake
# Joins the core's modules into SCRIPT (without the test knobs when TEST_KNOBS is false), makes the single-executable blob described by CONFIG,
# and injects it into a copy of NODE_BINARY, which is renamed to EXECUTABLE only when complete.
# The copy is sealed first (tools/seal-node-binary.js): a signed program runs no code that its
# environment names. With STRIP, the copy loses its symbol table and debugging sections first
# (an eighth of the node binary), which nothing loads but every check of the program's code
# reads and hashes; the dynamic symbols that addons link against stay.
# The tools' chatter (postject's notes on the ELF sections it walks) is shown only on failure.
foreach(variable NODE POSTJECT NODE_BINARY SOURCES BUNDLER CONFIG SCRIPT BLOB EXECUTABLE)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "MakeSingleExecutable.cmake needs -D${variable}=...")
    endif()
endforeach()

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${output}")
    endif()
endfunction()

set(injecting "${EXECUTABLE}.injecting")
set(bundle_options)
if(DEFINED TEST_KNOBS AND NOT TEST_KNOBS)
    list(APPEND bundle_options --without-test-knobs)
endif()
run("Joining the modules" "${NODE}" "${BUNDLER}" "${SOURCES}" main "${SCRIPT}" ${bundle_options})
run("Making the blob" "${NODE}" --experimental-sea-config "${CONFIG}")
file(REMOVE "${injecting}")
run("Copying the node binary" "${CMAKE_COMMAND}" -E copy "${NODE_BINARY}" "${injecting}")
if(STRIP)
    run("Stripping the node binary" "${STRIP}" "${injecting}")
endif()
run("Sealing the node binary" "${NODE}" "${CMAKE_CURRENT_LIST_DIR}/../tools/seal-node-binary.js"
    "${injecting}")
run("Injecting the blob" "${NODE}" "${POSTJECT}" "${injecting}" NODE_SEA_BLOB "${BLOB}"
    --sentinel-fuse NODE_SEA_FUSE_fce680ab2cc467b6e072b8b5df1996b2)
file(RENAME "${injecting}" "${EXECUTABLE}")
