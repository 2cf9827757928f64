'use strict';

// Whether the transport addon can be loaded into this process as far as AddressSanitizer goes.
// The core and quorvel-cli load the same module: both single executables carry this file.

const fs = require('node:fs');

const pieceBytes = 64 * 1024;

// Which of `texts` the file holds anywhere, in one pass. Read a piece at a time into one small
// buffer: the module is read at every start of a program that loads it, and a buffer of the
// whole file (megabytes) cost some 10 ms in fresh pages alone, of every command and every start
// of the core.
function textsInFile(file, texts) {
    const needles = texts.map((text) => Buffer.from(text, 'latin1'));
    const longest = Math.max(...needles.map((needle) => needle.length));
    const buffer = Buffer.allocUnsafe(Math.max(pieceBytes, longest * 2));
    const found = new Set();
    const descriptor = fs.openSync(file, 'r');
    try {
        // The end of the last piece, too short to hold the longest text, begins the next.
        let kept = 0;
        for (;;) {
            const count = fs.readSync(descriptor, buffer, kept, buffer.length - kept, null);
            if (count === 0) {
                return texts.filter((text) => found.has(text));
            }
            const filled = kept + count;
            const piece = buffer.subarray(0, filled);
            needles.forEach((needle, index) => {
                if (!found.has(texts[index]) && piece.indexOf(needle) >= 0) {
                    found.add(texts[index]);
                }
            });
            if (found.size === texts.length) {
                return texts.slice();
            }
            kept = Math.min(longest - 1, filled);
            buffer.copy(buffer, 0, filled - kept, filled);
        }
    } finally {
        fs.closeSync(descriptor);
    }
}

// A module built with AddressSanitizer needs the sanitizer's runtime loaded before anything
// else; loading it into a process without that runtime ends the process on the spot. Such a
// module is only usable when the runtime is already here (LD_PRELOAD, as a test does).
// GCC's runtime is libasan.so, clang's libclang_rt.asan-<machine>.so.
const runtimeNames = ['libasan.so', 'libclang_rt.asan-'];

function sanitizerRuntimeMissing(file) {
    const names = textsInFile(file, runtimeNames);
    if (names.length === 0) {
        return false;
    }
    try {
        const maps = fs.readFileSync('/proc/self/maps', 'utf8');
        return !names.some((name) => maps.includes(name));
    } catch {
        return true;
    }
}

module.exports = { sanitizerRuntimeMissing };
