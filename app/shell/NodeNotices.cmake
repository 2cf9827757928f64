# cmake -DLICENSE=<file> -DOUTPUT=<file> -P NodeNotices.cmake
# Writes the licence file of the Node.js the development core is built from under a heading of
# its own, as one part of the app's notices: the core executable is that Node.js binary, and its
# licence file holds the notices of every component compiled into it (V8, libuv, llhttp, OpenSSL,
# ICU, zlib and the rest that process.versions names).
if(NOT DEFINED LICENSE OR NOT DEFINED OUTPUT)
    message(FATAL_ERROR "NodeNotices.cmake needs -DLICENSE=... and -DOUTPUT=...")
endif()
file(READ "${LICENSE}" text)
set(heading "Node.js and the components it carries (the development core's runtime)")
string(LENGTH "${heading}" width)
string(REPEAT "-" ${width} rule)
file(WRITE "${OUTPUT}.writing" "${heading}\n${rule}\n\n${text}")
file(RENAME "${OUTPUT}.writing" "${OUTPUT}")
