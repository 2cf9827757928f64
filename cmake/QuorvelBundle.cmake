# The trust profile, the code-signing settings and the assembly of the signed app bundle.
#
# Settings (cache variables):
#   QUORVEL_TRUST_MODE         "development" (default) or "official".
#   QUORVEL_TEAM_ID            official: the maker's team identifier, exactly 10 characters A-Z or
#                              0-9; development: must be empty.
#   QUORVEL_ANCHOR_PUBLIC_KEY  base64 of the raw 32-byte Ed25519 anchor public key that checking
#                              programs trust. Official: required. Empty (development): the build
#                              makes a throw-away anchor in its own directory and trusts that.
#   QUORVEL_SIGNING_LEAF       official: the signing-leaf file ("quorvel-codesign issue-leaf")
#                              every bundle executable is signed with; it must chain to the
#                              anchor and carry QUORVEL_TEAM_ID. Development: must be empty; the
#                              bundle is signed ad hoc (identifier and digest, no team), which is
#                              all that development requirements ask for.
#
# Every build directory also holds a throw-away test anchor and a signing leaf issued by it for
# the team QUORVEL_TEST_TEAM_ID, so that tests can sign programs of their own; the private keys
# stay in the build directory (mode 0600) and are never committed or installed.
#
# Functions:
#   quorvel_bundle_executable(TARGET t DIRECTORY MacOS [NAME Quorvel] IDENTIFIER id
#                             [PACKAGE_TYPE APPL])
#       Links t into ${QUORVEL_BUNDLE_DIR}/Contents/<DIRECTORY> and signs it after every link.
#   quorvel_test_bundle_executable(TARGET t BUNDLE <dir>.app DIRECTORY rel [NAME n]
#                                  [IDENTIFIER id] [PACKAGE_TYPE type]
#                                  [SIGNATURE AD_HOC|TEST_LEAF|UNSIGNED])
#       Copies t into a test bundle after every link and signs the copy (default AD_HOC).
#   quorvel_write_build_profile(BUNDLE <dir>.app [MODE development|official])
#       Writes Contents/Resources/QuorvelBuildProfile.plist (the main bundle's is written here).
# Call the executable functions in the directory that defines the target (CMake attaches
# POST_BUILD steps only there). Each needs the quorvel-codesign tool, which every preset builds.
#
# C++ sees the profile through the INTERFACE target quorvel_trust_profile and its generated
# header "QuorvelTrustProfile.h".

set(QUORVEL_TRUST_MODE "development" CACHE STRING
    "Trust profile of the programs: development or official")
set_property(CACHE QUORVEL_TRUST_MODE PROPERTY STRINGS development official)
set(QUORVEL_TEAM_ID "" CACHE STRING
    "Code-signing team identifier (10 characters A-Z/0-9); official builds only")
set(QUORVEL_ANCHOR_PUBLIC_KEY "" CACHE STRING
    "Base64 Ed25519 anchor public key compiled into checking programs; empty: a throw-away anchor")
set(QUORVEL_SIGNING_LEAF "" CACHE FILEPATH
    "Signing-leaf file used to sign the bundle in official builds")

include(${PROJECT_SOURCE_DIR}/platform/codesign/cmake/AnchorKey.cmake)

if(QUORVEL_TRUST_MODE STREQUAL "official")
    string(LENGTH "${QUORVEL_TEAM_ID}" _quorvel_team_length)
    if(NOT _quorvel_team_length EQUAL 10 OR NOT QUORVEL_TEAM_ID MATCHES "^[A-Z0-9]+$")
        message(FATAL_ERROR "QUORVEL_TEAM_ID must be exactly 10 characters, each A-Z or 0-9, "
                            "in an official build (got \"${QUORVEL_TEAM_ID}\").")
    endif()
    if(QUORVEL_ANCHOR_PUBLIC_KEY STREQUAL "")
        message(FATAL_ERROR "An official build needs QUORVEL_ANCHOR_PUBLIC_KEY: without it the "
                            "programs would trust a throw-away anchor made by this build.")
    endif()
    quorvel_check_anchor_key("${QUORVEL_ANCHOR_PUBLIC_KEY}" "QUORVEL_ANCHOR_PUBLIC_KEY")
    if(QUORVEL_SIGNING_LEAF STREQUAL "" OR NOT EXISTS "${QUORVEL_SIGNING_LEAF}")
        message(FATAL_ERROR "An official build needs QUORVEL_SIGNING_LEAF, the signing-leaf file "
                            "made by \"quorvel-codesign issue-leaf\" for team ${QUORVEL_TEAM_ID}.")
    endif()
elseif(QUORVEL_TRUST_MODE STREQUAL "development")
    if(NOT QUORVEL_TEAM_ID STREQUAL "")
        message(FATAL_ERROR "QUORVEL_TEAM_ID must be empty in a development build "
                            "(QUORVEL_TRUST_MODE=development).")
    endif()
    if(NOT QUORVEL_SIGNING_LEAF STREQUAL "")
        message(FATAL_ERROR "QUORVEL_SIGNING_LEAF is for official builds; a development build "
                            "signs its bundle ad hoc.")
    endif()
else()
    message(FATAL_ERROR "QUORVEL_TRUST_MODE must be \"development\" or \"official\" "
                        "(got \"${QUORVEL_TRUST_MODE}\").")
endif()
if(NOT QUORVEL_ANCHOR_PUBLIC_KEY STREQUAL "")
    quorvel_check_anchor_key("${QUORVEL_ANCHOR_PUBLIC_KEY}" "QUORVEL_ANCHOR_PUBLIC_KEY")
endif()

set(QUORVEL_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Quorvel.app)
# Signing identifiers: app.quorvel.desktop, app.quorvel.cli, app.quorvel.mcp-stdio,
# app.quorvel.consent, app.quorvel.core-broker, app.quorvel.core, and the agent's, which depends
# on the mode (sign it with PACKAGE_TYPE APPL).
if(QUORVEL_TRUST_MODE STREQUAL "official")
    set(QUORVEL_REMINDERS_AGENT_IDENTIFIER app.quorvel.reminders-agent)
else()
    set(QUORVEL_REMINDERS_AGENT_IDENTIFIER app.quorvel.reminders-agent.development)
endif()

# Made at build time by platform/codesign (target quorvel_codesign_test_keys).
set(QUORVEL_CODESIGN_KEY_DIR ${CMAKE_BINARY_DIR}/codesign)
set(QUORVEL_TEST_ANCHOR_KEY ${QUORVEL_CODESIGN_KEY_DIR}/test-anchor.key)
set(QUORVEL_TEST_ANCHOR_PUBLIC_KEY_FILE ${QUORVEL_CODESIGN_KEY_DIR}/test-anchor.pub)
set(QUORVEL_TEST_SIGNING_LEAF ${QUORVEL_CODESIGN_KEY_DIR}/test-leaf.json)
set(QUORVEL_TEST_TEAM_ID "QTESTTEAM1")

# The trust profile for C++.
set(_quorvel_profile_dir ${CMAKE_BINARY_DIR}/generated/trust_profile)
file(CONFIGURE OUTPUT ${_quorvel_profile_dir}/QuorvelTrustProfile.h
    CONTENT [[#pragma once

// Generated by CMake from QUORVEL_TRUST_MODE and QUORVEL_TEAM_ID; do not edit.

namespace quorvel::trust_profile {

// "official" or "development".
inline constexpr char trustMode[] = "@QUORVEL_TRUST_MODE@";
// The pinned code-signing team identifier in official builds; empty in development builds.
inline constexpr char teamIdentifier[] = "@QUORVEL_TEAM_ID@";

} // namespace quorvel::trust_profile
]]
    @ONLY)
add_library(quorvel_trust_profile INTERFACE)
target_include_directories(quorvel_trust_profile INTERFACE ${_quorvel_profile_dir})

function(quorvel_write_build_profile)
    cmake_parse_arguments(ARG "" "BUNDLE;MODE" "" ${ARGN})
    if(NOT ARG_BUNDLE)
        message(FATAL_ERROR "quorvel_write_build_profile: BUNDLE is required")
    endif()
    if(NOT ARG_MODE)
        set(ARG_MODE ${QUORVEL_TRUST_MODE})
    endif()
    if(NOT ARG_MODE MATCHES "^(development|official)$")
        message(FATAL_ERROR "quorvel_write_build_profile: MODE must be development or official")
    endif()
    file(CONFIGURE OUTPUT ${ARG_BUNDLE}/Contents/Resources/QuorvelBuildProfile.plist
        CONTENT [[<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>BrokerTrustMode</key>
	<string>@ARG_MODE@</string>
</dict>
</plist>
]]
        @ONLY)
endfunction()

quorvel_write_build_profile(BUNDLE ${QUORVEL_BUNDLE_DIR})

# Appends to TARGET the POST_BUILD commands that sign FILE. SIGNATURE: AD_HOC, TEST_LEAF,
# OFFICIAL (QUORVEL_SIGNING_LEAF, then checked against the official requirement) or UNSIGNED
# (removes a signature left from an earlier build).
function(_quorvel_sign_after_build target file identifier package_type signature)
    set(tool $<TARGET_FILE:quorvel-codesign>)
    set(sidecar "${file}.qsig")
    if(signature STREQUAL "UNSIGNED")
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E rm -f ${sidecar}
            VERBATIM)
        return()
    endif()
    add_dependencies(${target} quorvel-codesign)
    set(arguments sign --identifier ${identifier})
    if(package_type)
        list(APPEND arguments --package-type ${package_type})
    endif()
    if(signature STREQUAL "TEST_LEAF")
        add_dependencies(${target} quorvel_codesign_test_keys)
        # A new leaf (a new throw-away anchor) must re-sign what it signed before.
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QUORVEL_TEST_SIGNING_LEAF})
        list(APPEND arguments --leaf ${QUORVEL_TEST_SIGNING_LEAF})
    elseif(signature STREQUAL "OFFICIAL")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QUORVEL_SIGNING_LEAF})
        list(APPEND arguments --leaf ${QUORVEL_SIGNING_LEAF})
    elseif(NOT signature STREQUAL "AD_HOC")
        message(FATAL_ERROR "Unknown signature kind ${signature} for ${target}")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${tool} ${arguments} ${file}
        VERBATIM)
    if(signature STREQUAL "OFFICIAL")
        # A leaf from another anchor or team would give a bundle whose programs refuse each
        # other; better to fail the build here.
        set(requirement "anchor apple generic and identifier \"${identifier}\" and certificate leaf[subject.OU] = \"${QUORVEL_TEAM_ID}\"")
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${tool} verify --quiet --anchor-public-key ${QUORVEL_ANCHOR_PUBLIC_KEY}
                    --requirement ${requirement} ${file}
            VERBATIM)
    endif()
endfunction()

# Counts targets among what puts the app bundle together: the target quorvel_bundle (made at
# the end of the top-level list) builds them and nothing else, so that running the app does not
# wait for every test and benchmark.
function(quorvel_bundle_part)
    set_property(GLOBAL APPEND PROPERTY QUORVEL_BUNDLE_TARGETS ${ARGN})
endfunction()

function(quorvel_bundle_executable)
    cmake_parse_arguments(ARG "" "TARGET;DIRECTORY;NAME;IDENTIFIER;PACKAGE_TYPE" "" ${ARGN})
    if(NOT ARG_TARGET OR NOT ARG_DIRECTORY OR NOT ARG_IDENTIFIER)
        message(FATAL_ERROR "quorvel_bundle_executable: TARGET, DIRECTORY and IDENTIFIER are required")
    endif()
    quorvel_bundle_part(${ARG_TARGET})
    set_target_properties(${ARG_TARGET} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${QUORVEL_BUNDLE_DIR}/Contents/${ARG_DIRECTORY})
    if(ARG_NAME)
        set_target_properties(${ARG_TARGET} PROPERTIES OUTPUT_NAME ${ARG_NAME})
    endif()
    if(QUORVEL_TRUST_MODE STREQUAL "official")
        set(signature OFFICIAL)
    else()
        set(signature AD_HOC)
    endif()
    _quorvel_sign_after_build(${ARG_TARGET} "$<TARGET_FILE:${ARG_TARGET}>" "${ARG_IDENTIFIER}"
        "${ARG_PACKAGE_TYPE}" ${signature})
endfunction()

function(quorvel_test_bundle_executable)
    cmake_parse_arguments(ARG "" "TARGET;BUNDLE;DIRECTORY;NAME;IDENTIFIER;PACKAGE_TYPE;SIGNATURE"
        "" ${ARGN})
    if(NOT ARG_TARGET OR NOT ARG_BUNDLE OR NOT ARG_DIRECTORY)
        message(FATAL_ERROR "quorvel_test_bundle_executable: TARGET, BUNDLE and DIRECTORY are required")
    endif()
    if(NOT ARG_SIGNATURE)
        set(ARG_SIGNATURE AD_HOC)
    endif()
    if(NOT ARG_SIGNATURE MATCHES "^(AD_HOC|TEST_LEAF|UNSIGNED)$")
        message(FATAL_ERROR "quorvel_test_bundle_executable: SIGNATURE is AD_HOC, TEST_LEAF or UNSIGNED")
    endif()
    if(NOT ARG_IDENTIFIER AND NOT ARG_SIGNATURE STREQUAL "UNSIGNED")
        message(FATAL_ERROR "quorvel_test_bundle_executable: a signed executable needs IDENTIFIER")
    endif()
    if(NOT ARG_NAME)
        set(ARG_NAME $<TARGET_FILE_NAME:${ARG_TARGET}>)
    endif()
    set(directory ${ARG_BUNDLE}/Contents/${ARG_DIRECTORY})
    set(file ${directory}/${ARG_NAME})
    add_custom_command(TARGET ${ARG_TARGET} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${ARG_TARGET}> ${file}
        VERBATIM)
    _quorvel_sign_after_build(${ARG_TARGET} "${file}" "${ARG_IDENTIFIER}" "${ARG_PACKAGE_TYPE}"
        ${ARG_SIGNATURE})
endfunction()

# A test bundle holding the broker and the development core, each placed and signed as the app's
# own bundle holds them; end-to-end tests then put their own program into it with
# quorvel_test_bundle_executable. CORE is the development core's single executable and
# CORE_DEPENDS what builds it. AGENT adds what the core needs to reach the calendar and reminders
# agent as in the app: the transport addon that a core started by the broker can load
# (QUORVEL_PLAIN_ADDON, see addon/CMakeLists.txt), the agent signed as the app's, and its
# launch-agent definition and the consent dialog it shows.
function(quorvel_core_test_bundle)
    cmake_parse_arguments(ARG "ALL;AGENT" "NAME;BUNDLE;CORE" "CORE_DEPENDS" ${ARGN})
    if(NOT ARG_NAME OR NOT ARG_BUNDLE OR NOT ARG_CORE)
        message(FATAL_ERROR "quorvel_core_test_bundle: NAME, BUNDLE and CORE are required")
    endif()
    set(broker
        ${ARG_BUNDLE}/Contents/XPCServices/app.quorvel.core-broker.xpc/Contents/MacOS/app.quorvel.core-broker)
    set(core ${ARG_BUNDLE}/Contents/Helpers/quorvel-core)
    set(place_signed ${PROJECT_SOURCE_DIR}/devcore/cmake/PlaceSigned.cmake)
    add_custom_command(OUTPUT ${broker} ${broker}.qsig
        COMMAND ${CMAKE_COMMAND} -DSOURCE=$<TARGET_FILE:quorvel_broker> -DDESTINATION=${broker}
                -DTOOL=$<TARGET_FILE:quorvel-codesign> -DIDENTIFIER=app.quorvel.core-broker
                -P ${place_signed}
        DEPENDS quorvel_broker quorvel-codesign ${place_signed}
        VERBATIM)
    add_custom_command(OUTPUT ${core} ${core}.qsig
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${ARG_CORE} -DDESTINATION=${core}
                -DTOOL=$<TARGET_FILE:quorvel-codesign> -DIDENTIFIER=app.quorvel.core
                -P ${place_signed}
        DEPENDS ${ARG_CORE_DEPENDS} ${ARG_CORE} quorvel-codesign ${place_signed}
        VERBATIM)
    set(outputs ${broker} ${core})
    if(ARG_AGENT)
        set(resources ${ARG_BUNDLE}/Contents/Resources)
        add_custom_command(OUTPUT ${resources}/app.quorvel.core-xpc-transport.node
                                  ${resources}/app.quorvel.core-xpc-transport.node.qsig
            COMMAND ${CMAKE_COMMAND} -DSOURCE=${QUORVEL_PLAIN_ADDON}
                    -DDESTINATION=${resources}/app.quorvel.core-xpc-transport.node
                    -DTOOL=$<TARGET_FILE:quorvel-codesign>
                    -DIDENTIFIER=app.quorvel.core-xpc-transport -P ${place_signed}
            DEPENDS ${QUORVEL_PLAIN_ADDON_DEPENDS} quorvel-codesign ${place_signed}
            VERBATIM)
        set(agent ${ARG_BUNDLE}/Contents/MacOS/app.quorvel.reminders-agent)
        add_custom_command(OUTPUT ${agent} ${agent}.qsig
            COMMAND ${CMAKE_COMMAND} -DSOURCE=$<TARGET_FILE:quorvel_reminders_agent>
                    -DDESTINATION=${agent} -DTOOL=$<TARGET_FILE:quorvel-codesign>
                    -DIDENTIFIER=${QUORVEL_REMINDERS_AGENT_IDENTIFIER} -DPACKAGE_TYPE=APPL
                    -P ${place_signed}
            DEPENDS quorvel_reminders_agent quorvel-codesign ${place_signed}
            VERBATIM)
        set(definition_path Library/LaunchAgents/app.quorvel.reminders-agent.plist)
        add_custom_command(OUTPUT ${ARG_BUNDLE}/Contents/${definition_path}
            COMMAND ${CMAKE_COMMAND} -E copy ${QUORVEL_BUNDLE_DIR}/Contents/${definition_path}
                    ${ARG_BUNDLE}/Contents/${definition_path}
            DEPENDS ${QUORVEL_BUNDLE_DIR}/Contents/${definition_path}
            VERBATIM)
        # The agent asks the owner through the bundle's consent dialog.
        set(consent ${ARG_BUNDLE}/Contents/MacOS/quorvel-consent)
        add_custom_command(OUTPUT ${consent} ${consent}.qsig
            COMMAND ${CMAKE_COMMAND} -DSOURCE=$<TARGET_FILE:quorvel_consent>
                    -DDESTINATION=${consent} -DTOOL=$<TARGET_FILE:quorvel-codesign>
                    -DIDENTIFIER=app.quorvel.consent -P ${place_signed}
            DEPENDS quorvel_consent quorvel-codesign ${place_signed}
            VERBATIM)
        list(APPEND outputs ${resources}/app.quorvel.core-xpc-transport.node ${agent} ${consent}
            ${ARG_BUNDLE}/Contents/${definition_path})
    endif()
    set(all)
    if(ARG_ALL)
        set(all ALL)
    endif()
    add_custom_target(${ARG_NAME} ${all} DEPENDS ${outputs})
endfunction()
