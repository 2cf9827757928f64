# cmake -DSOURCE=… -DDESTINATION=… -DTOOL=… [-DIDENTIFIER=…] [-DLEAF=…] [-DHARD_LINK=ON]
#       -P PlaceTestProgram.cmake
# Puts a program into a test bundle, as a hard link (large single executables are stored once
# for all their places; the kernel names the program by this path, and the sidecar beside it is
# the signature that counts) or as a copy, and signs it there: ad hoc, or with the signing leaf
# LEAF. Without IDENTIFIER the program stays unsigned.
foreach(variable SOURCE DESTINATION TOOL)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "PlaceTestProgram.cmake needs -D${variable}=...")
    endif()
endforeach()
get_filename_component(directory "${DESTINATION}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
file(REMOVE "${DESTINATION}" "${DESTINATION}.qsig")
if(HARD_LINK)
    file(CREATE_LINK "${SOURCE}" "${DESTINATION}" COPY_ON_ERROR)
else()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E copy "${SOURCE}" "${DESTINATION}"
        RESULT_VARIABLE copied)
    if(NOT copied EQUAL 0)
        message(FATAL_ERROR "Could not copy ${SOURCE} to ${DESTINATION}")
    endif()
endif()
if(NOT IDENTIFIER)
    return()
endif()
set(arguments sign --identifier "${IDENTIFIER}")
if(LEAF)
    list(APPEND arguments --leaf "${LEAF}")
endif()
execute_process(COMMAND "${TOOL}" ${arguments} "${DESTINATION}" RESULT_VARIABLE signed)
if(NOT signed EQUAL 0)
    message(FATAL_ERROR "Could not sign ${DESTINATION} as ${IDENTIFIER}")
endif()
