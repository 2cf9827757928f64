# Run by ctest before it runs anything (see quorvel_add_test): lists the cases of a GoogleTest
# executable and writes one ctest test per suite of cases, `Suite` running `--gtest_filter=Suite.*`,
# into CTEST_FILE, again only when the executable or this script is newer than that file.
#
# A suite's cases share one process: every sanitizer build's start and its leak check at exit
# cost about a third of a second of processor time, which per case was several minutes of every
# CI run for cases that mostly take milliseconds. The leak check still runs once per suite, over
# everything its cases allocated.
#
# Expects EXECUTABLE, WORKING_DIRECTORY, CTEST_FILE, ENVIRONMENT (a list) and TIMEOUT.

if(NOT EXISTS "${CTEST_FILE}" OR NOT "${CTEST_FILE}" IS_NEWER_THAN "${EXECUTABLE}" OR
   NOT "${CTEST_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
    execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
        WORKING_DIRECTORY "${WORKING_DIRECTORY}"
        TIMEOUT ${TIMEOUT}
        OUTPUT_VARIABLE listing
        ERROR_VARIABLE listing_errors
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR
            "Listing the cases of ${EXECUTABLE} failed (${status}):\n${listing}${listing_errors}")
    endif()
    set(content "")
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
        # A suite's line starts at the first column and ends its name with a dot; a typed or
        # parameterised suite's line goes on with a comment ("Suite/0.  # TypeParam = int").
        if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
            set(suite "${CMAKE_MATCH_1}")
            string(APPEND content
                "add_test([==[${suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
                "set_tests_properties([==[${suite}]==] PROPERTIES\n"
                "    WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]\n"
                "    ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
            if(suite MATCHES "^DISABLED_")
                string(APPEND content
                    "set_tests_properties([==[${suite}]==] PROPERTIES DISABLED TRUE)\n")
            endif()
        endif()
    endforeach()
    file(WRITE "${CTEST_FILE}" "${content}")
endif()
