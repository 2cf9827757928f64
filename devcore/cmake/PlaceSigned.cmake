# cmake -DSOURCE=… -DDESTINATION=… -DTOOL=… -DIDENTIFIER=… [-DLEAF=…] [-DPACKAGE_TYPE=…]
#       [-DANCHOR_PUBLIC_KEY=… -DREQUIREMENT=…] -P PlaceSigned.cmake
# Puts the single executable at DESTINATION and signs it there with quorvel-codesign: ad hoc, or
# with the signing leaf LEAF. With ANCHOR_PUBLIC_KEY and REQUIREMENT the signed file is then
# checked against the requirement, so that a leaf of the wrong anchor or team fails the build.
foreach(variable SOURCE DESTINATION TOOL IDENTIFIER)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "PlaceSigned.cmake needs -D${variable}=...")
    endif()
endforeach()
get_filename_component(directory "${DESTINATION}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
# Copied beside the destination and renamed over it: a core still running from the old file
# keeps its own copy, and no reader ever sees a half-written program.
set(temporary "${DESTINATION}.placing")
file(REMOVE "${temporary}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy "${SOURCE}" "${temporary}"
    RESULT_VARIABLE copied)
if(NOT copied EQUAL 0)
    message(FATAL_ERROR "Could not copy ${SOURCE} to ${temporary}")
endif()
file(RENAME "${temporary}" "${DESTINATION}")
set(arguments sign --identifier "${IDENTIFIER}")
if(LEAF)
    list(APPEND arguments --leaf "${LEAF}")
endif()
if(PACKAGE_TYPE)
    list(APPEND arguments --package-type "${PACKAGE_TYPE}")
endif()
execute_process(COMMAND "${TOOL}" ${arguments} "${DESTINATION}" RESULT_VARIABLE signed)
if(NOT signed EQUAL 0)
    message(FATAL_ERROR "Could not sign ${DESTINATION} as ${IDENTIFIER}")
endif()
if(ANCHOR_PUBLIC_KEY AND REQUIREMENT)
    execute_process(COMMAND "${TOOL}" verify --quiet --anchor-public-key "${ANCHOR_PUBLIC_KEY}"
                            --requirement "${REQUIREMENT}" "${DESTINATION}"
        RESULT_VARIABLE verified)
    if(NOT verified EQUAL 0)
        message(FATAL_ERROR "${DESTINATION} does not satisfy ${REQUIREMENT}")
    endif()
endif()
