# cmake -DPROGRAM=… -DSOURCES=… -DGENERATED=… [-DSHARED=…] -DSTAGE=… -DNODE=… -DPOSTJECT=…
#       -DNODE_BINARY=… -DBUNDLER=… -DCONFIG=… -DSCRIPT=… -DBLOB=… -DEXECUTABLE=… -DMAKER=…
#       [-DSTRIP=…] -P MakeProgram.cmake
# Stages the command-line programs' modules (SOURCES), the generated modules (GENERATED, a
# list), modules of the development core's they share (SHARED, a list) and an entry "main.js"
# that runs programs/PROGRAM.js, then makes the single executable
# with the development core's maker script (MAKER), which joins the staged modules.
foreach(variable PROGRAM SOURCES GENERATED STAGE MAKER)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "MakeProgram.cmake needs -D${variable}=...")
    endif()
endforeach()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
file(COPY "${SOURCES}/" DESTINATION "${STAGE}")
file(COPY ${GENERATED} DESTINATION "${STAGE}")
if(SHARED)
    file(COPY ${SHARED} DESTINATION "${STAGE}")
endif()
file(WRITE "${STAGE}/main.js" "'use strict';\n\nrequire('./programs/${PROGRAM}');\n")

execute_process(COMMAND "${CMAKE_COMMAND}" -DNODE=${NODE} -DPOSTJECT=${POSTJECT}
        -DNODE_BINARY=${NODE_BINARY} -DSOURCES=${STAGE} -DBUNDLER=${BUNDLER} -DCONFIG=${CONFIG}
        -DSCRIPT=${SCRIPT} -DBLOB=${BLOB} -DEXECUTABLE=${EXECUTABLE} -DSTRIP=${STRIP}
        -P "${MAKER}"
    RESULT_VARIABLE made)
if(NOT made EQUAL 0)
    message(FATAL_ERROR "Could not make ${EXECUTABLE}")
endif()
