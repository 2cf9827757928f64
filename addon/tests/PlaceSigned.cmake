# cmake -DSOURCE=… -DDESTINATION=… -DTOOL=… -DIDENTIFIER=… [-DLEAF=…] [-DHARD_LINK=ON]
#       -P PlaceSigned.cmake
# Puts an executable at DESTINATION (a copy, or a hard link so that a large program such as the
# node binary is stored once for all its test places) and signs it there with quorvel-codesign:
# ad hoc, or with the signing leaf LEAF.
foreach(variable SOURCE DESTINATION TOOL IDENTIFIER)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "PlaceSigned.cmake needs -D${variable}=...")
    endif()
endforeach()
get_filename_component(directory "${DESTINATION}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
file(REMOVE "${DESTINATION}" "${DESTINATION}.qsig")
if(HARD_LINK)
    # A hard link, not a symbolic one: the kernel then names the program by this path, inside
    # its test bundle, and the sidecar signature beside it is the one that counts.
    file(CREATE_LINK "${SOURCE}" "${DESTINATION}" COPY_ON_ERROR)
else()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E copy "${SOURCE}" "${DESTINATION}"
        RESULT_VARIABLE copied)
    if(NOT copied EQUAL 0)
        message(FATAL_ERROR "Could not copy ${SOURCE} to ${DESTINATION}")
    endif()
endif()
set(arguments sign --identifier "${IDENTIFIER}")
if(LEAF)
    list(APPEND arguments --leaf "${LEAF}")
endif()
execute_process(COMMAND "${TOOL}" ${arguments} "${DESTINATION}" RESULT_VARIABLE signed)
if(NOT signed EQUAL 0)
    message(FATAL_ERROR "Could not sign ${DESTINATION} as ${IDENTIFIER}")
endif()
