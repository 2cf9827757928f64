# Compiles through ccache when it is installed. The cache is never needed for a correct build:
# without ccache, or with QUORVEL_COMPILER_CACHE=OFF, the compilers run directly.
#
# Paths under the source tree are hashed relative to it (base_dir) and the working directory is
# left out of the hash, so a fresh clone in another folder hits what an earlier clone compiled.
# Precompiled headers need the pch_defines and time_macros sloppiness to be cached at all.
option(QUORVEL_COMPILER_CACHE "Compile through ccache when it is installed" ON)

if(QUORVEL_COMPILER_CACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    find_program(QUORVEL_CCACHE ccache)
    if(QUORVEL_CCACHE)
        set(launcher
            ${CMAKE_COMMAND} -E env
            CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
            CCACHE_NOHASHDIR=1
            CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
            ${QUORVEL_CCACHE})
        set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
        set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
        unset(launcher)
    endif()
endif()
