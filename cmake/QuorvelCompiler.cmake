# Warnings and sanitizers shared by every target of the tree.
add_library(quorvel_warnings INTERFACE)
target_compile_options(quorvel_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
    -Wimplicit-fallthrough -Wformat=2)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports libstdc++'s own string concatenation at -O2 (its bug 105329).
    # It also loses track of which member of a moved std::variant is live and reports the
    # others as maybe uninitialized (its bug 80635); -Wuninitialized stays on.
    target_compile_options(quorvel_warnings INTERFACE -Wno-restrict -Wno-maybe-uninitialized)
endif()

# lld links the sanitizer-instrumented executables in about half the processor time of the default
# linker; the default one is used where lld is missing.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUORVEL_HAS_LLD)
if(QUORVEL_HAS_LLD)
    add_link_options(-fuse-ld=lld)
endif()

# Every sanitizer report ends the run: a report that lets the program go on is one that a test or
# a fuzz run can pass with.
if(QUORVEL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
    # Every memory access is still checked, through a call into the sanitizer's runtime instead
    # of inline code: the objects shrink and the build takes about a tenth less processor time,
    # for somewhat slower tests.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(--param=asan-instrumentation-with-call-threshold=0)
    elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        add_compile_options("SHELL:-mllvm -asan-instrumentation-with-call-threshold=0")
        # clang 14 cannot emit the function-type check's prologue for a coroutine's split parts
        # ("Cannot represent a difference across sections", its bug 49689), which QCoro's frames
        # in the app's libraries need. GCC has no such check, so the two compilers' builds check
        # the same.
        add_compile_options(-fno-sanitize=function)
    endif()
    # The runtime a process that loads the addon must preload (LD_PRELOAD).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        set(asan_runtime_name libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
    else()
        set(asan_runtime_name libasan.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${asan_runtime_name}
        OUTPUT_VARIABLE QUORVEL_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # clang would link the runtime into each executable and leave the addon to find it in
        # its host. The addon's hosts are uninstrumented node processes that preload the
        # runtime's shared build, and the sanitizer programs they start inherit that preload,
        # which a second, static copy of the runtime refuses. So everything links the shared
        # build, as with GCC, found from the compiler's own folder, which is not on the loader's
        # path.
        get_filename_component(asan_runtime_directory ${QUORVEL_ASAN_RUNTIME} DIRECTORY)
        add_link_options(-shared-libasan LINKER:-rpath,${asan_runtime_directory})
    endif()
    # The sanitizers' data (a source location and type descriptors for every check) fills the
    # executables' .data with pointers: about 1.9 million of them in a Qt test executable, each a
    # relocation the loader applies, writing every page of 50 MB, at each start of a process (a
    # Qt suite's process took 0.44 CPU-s to reach its first case, 0.30 s without them). Linked at
    # a fixed address, an executable needs none of them. Only the executables: the addon and other shared objects
    # stay position independent, and the release build (no sanitizers) keeps position-independent
    # executables.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# quorvel_test_code(target ...)
# The tests' own code (test drivers, fixtures, harnesses) keeps AddressSanitizer but is compiled
# without UndefinedBehaviorSanitizer, whose checks cost a third of the processor time of each
# test translation unit. Everything the tests exercise (the libraries and every program they
# start) keeps both sanitizers.
# Test executables also get the sanitizer defaults of cmake/TestSanitizerDefaults.cpp.
function(quorvel_test_code)
    if(QUORVEL_SANITIZE)
        foreach(target IN LISTS ARGN)
            target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "EXECUTABLE")
                target_sources(${target} PRIVATE
                    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TestSanitizerDefaults.cpp)
            endif()
        endforeach()
    endif()
endfunction()

if(QUORVEL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "QUORVEL_FUZZ needs clang (libFuzzer)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
endif()

# Unity builds compile several sources of a library as one translation unit, so the headers and
# the inline code they share (Qt, QCoro's coroutine frames, the core records' special members) are
# compiled once per batch instead of once per file. CI turns them on for every library; a
# development build keeps one object per source for quick rebuilds. Helpers in anonymous
# namespaces must therefore have names unique within their library.
option(QUORVEL_UNITY_BUILD "Compile the libraries as unity builds" OFF)
if(QUORVEL_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes a lambda's closure type in a batch's coroutine frame for a type without linkage
    # once several sources share one translation unit; the code is the same as when compiled
    # apart.
    target_compile_options(quorvel_warnings INTERFACE -Wno-subobject-linkage)
endif()
