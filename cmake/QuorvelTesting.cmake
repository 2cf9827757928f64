# quorvel_add_test(NAME test_x SOURCES a.cpp ... LIBRARIES lib ...)
# One GoogleTest executable per module (test_<module>), listing the test sources of all its units:
# in unity batches they share their headers' cost, and the module pays one sanitizer link. Each
# suite of cases becomes a ctest test named after the suite (cmake/GTestSuites.cmake), listed
# when ctest starts; `ctest -R Suite` runs one, and `--gtest_filter=Suite.Name` on the executable
# one case.
set(QUORVEL_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuites.cmake)
function(quorvel_add_test)
    if(QUORVEL_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock GTest::gtest_main quorvel_warnings)
    quorvel_test_code(${ARG_NAME})
    # Listing the cases takes a fraction of a second of CPU, but a sanitizer build's start on a
    # machine whose cores are all busy waits seconds for a turn: the default 5 s limit turned a
    # loaded CI runner's whole ctest run into an error before any test ran.
    set(prefix ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME})
    file(GENERATE OUTPUT ${prefix}_suites_include.cmake CONTENT
"if(EXISTS [==[$<TARGET_FILE:${ARG_NAME}>]==])
    set(EXECUTABLE [==[$<TARGET_FILE:${ARG_NAME}>]==])
    set(WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(CTEST_FILE [==[${prefix}_suites.cmake]==])
    set(ENVIRONMENT [==[TZ=UTC;LC_ALL=C.UTF-8]==])
    set(TIMEOUT 120)
    include([==[${QUORVEL_GTEST_SUITES_SCRIPT}]==])
    include([==[${prefix}_suites.cmake]==])
else()
    add_test(${ARG_NAME}_NOT_BUILT ${ARG_NAME}_NOT_BUILT)
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${prefix}_suites_include.cmake)
endfunction()

# quorvel_add_fuzzer(NAME fuzz_x SOURCES a.cpp LIBRARIES lib ... [SECONDS n])
# Built only in the fuzz configuration; each run is a short ctest labelled "fuzz".
set(QUORVEL_FUZZ_SECONDS 5 CACHE STRING "How long each fuzz target runs under ctest")
function(quorvel_add_fuzzer)
    if(NOT QUORVEL_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES})
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_corpus)
    file(MAKE_DIRECTORY ${corpus})
    # The seed corpus sits in tests/data/<name> of the module, whether the fuzzer is declared in
    # the module's folder or in its tests folder.
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/tests/data/${ARG_NAME})
    if(NOT EXISTS ${seeds})
        set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/data/${ARG_NAME})
    endif()
    add_test(NAME ${ARG_NAME}
        COMMAND ${ARG_NAME} -max_total_time=${QUORVEL_FUZZ_SECONDS} -max_len=65536 -rss_limit_mb=2048
                ${corpus} ${seeds})
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS fuzz)
    add_dependencies(quorvel_fuzzers ${ARG_NAME})
endfunction()

# The fuzz stage builds this target, the fuzz targets and what they link, and nothing else.
if(QUORVEL_FUZZ)
    add_custom_target(quorvel_fuzzers)
endif()

# What every Qt suite runs under: offscreen, in UTC and a UTF-8 locale, and with fonts the project
# chooses (cmake/test-fonts.conf.in) rather than the ones the machine happens to have, so that
# widths, elision and fixed-pitch faces do not change with a desktop's font packages. Settings a
# desktop session exports that would scale or restyle the widgets are removed.
if(NOT QUORVEL_FUZZ)
    set(quorvel_test_font_files DejaVuSans.ttf DejaVuSans-Bold.ttf DejaVuSansMono.ttf
        DejaVuSansMono-Bold.ttf DejaVuSerif.ttf DejaVuSerif-Bold.ttf)
    set(QUORVEL_SYSTEM_FONT_DIR /usr/share/fonts/truetype/dejavu CACHE PATH
        "Where the fonts-dejavu-core faces the Qt suites use are installed")
    set(QUORVEL_TEST_FONT_DIR ${PROJECT_BINARY_DIR}/test-fonts/faces)
    set(QUORVEL_TEST_FONT_CACHE ${PROJECT_BINARY_DIR}/test-fonts/cache)
    file(MAKE_DIRECTORY ${QUORVEL_TEST_FONT_DIR} ${QUORVEL_TEST_FONT_CACHE})
    foreach(face IN LISTS quorvel_test_font_files)
        if(NOT EXISTS ${QUORVEL_SYSTEM_FONT_DIR}/${face})
            message(FATAL_ERROR "The Qt suites need ${QUORVEL_SYSTEM_FONT_DIR}/${face} "
                                "(fonts-dejavu-core; scripts/setup-deps installs it).")
        endif()
        file(CREATE_LINK ${QUORVEL_SYSTEM_FONT_DIR}/${face} ${QUORVEL_TEST_FONT_DIR}/${face}
             SYMBOLIC)
    endforeach()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/test-fonts.conf.in
                   ${PROJECT_BINARY_DIR}/test-fonts/fonts.conf @ONLY)
    # A broker a suite starts keeps its autostart entry and its record of held services under
    # the XDG folders: the build tree's, never the account's own.
    set(QUORVEL_TEST_XDG_ENVIRONMENT
        "XDG_CONFIG_HOME=${PROJECT_BINARY_DIR}/test-home/config;XDG_STATE_HOME=${PROJECT_BINARY_DIR}/test-home/state")
    set(QUORVEL_QT_TEST_ENVIRONMENT
        "QT_QPA_PLATFORM=offscreen;TZ=UTC;LC_ALL=C.UTF-8;LANG=C.UTF-8;FONTCONFIG_FILE=${PROJECT_BINARY_DIR}/test-fonts/fonts.conf;${QUORVEL_TEST_XDG_ENVIRONMENT}")
    set(QUORVEL_QT_TEST_ENVIRONMENT_MODIFICATION
        "FONTCONFIG_PATH=unset:;QT_SCALE_FACTOR=unset:;QT_SCREEN_SCALE_FACTORS=unset:;QT_FONT_DPI=unset:;QT_ENABLE_HIGHDPI_SCALING=unset:;QT_STYLE_OVERRIDE=unset:;QT_QPA_PLATFORMTHEME=unset:")
endif()
