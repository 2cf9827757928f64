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

// The shared libraries an ELF module names as needed (its DT_NEEDED entries), read from its
// program headers and dynamic section in a few small reads; undefined where the file is not a
// 64-bit little-endian ELF file these can be read from.
const elfHeaderBytes = 64;
const programHeaderBytes = 56;
const dynamicEntryBytes = 16;
const loadSegment = 1;
const dynamicSegment = 2;
const [neededTag, stringTableTag, stringTableSizeTag] = [1n, 5n, 10n];
// Bounds on what a file may make us read: a module's dynamic section holds a few dozen entries.
const maximumProgramHeaders = 256;
const maximumDynamicBytes = 64 * 1024;
const maximumNameBytes = 4096;

function neededLibraries(file) {
    const descriptor = fs.openSync(file, 'r');
    try {
        const size = fs.fstatSync(descriptor).size;
        const bytesAt = (offset, length) => {
            if (!Number.isSafeInteger(offset) || offset < 0 || offset + length > size) {
                return undefined;
            }
            const buffer = Buffer.alloc(length);
            const count = fs.readSync(descriptor, buffer, 0, length, offset);
            return count === length ? buffer : undefined;
        };
        const header = bytesAt(0, elfHeaderBytes);
        // "\x7fELF", 64-bit, little-endian.
        if (!header || header.readUInt32BE(0) !== 0x7f454c46 || header[4] !== 2 ||
            header[5] !== 1) {
            return undefined;
        }
        const count = header.readUInt16LE(0x38);
        if (header.readUInt16LE(0x36) !== programHeaderBytes || count > maximumProgramHeaders) {
            return undefined;
        }
        const table = bytesAt(Number(header.readBigUInt64LE(0x20)), count * programHeaderBytes);
        if (!table) {
            return undefined;
        }
        const segments = [];
        for (let index = 0; index < count; index += 1) {
            const at = index * programHeaderBytes;
            segments.push({
                type: table.readUInt32LE(at),
                offset: Number(table.readBigUInt64LE(at + 8)),
                address: Number(table.readBigUInt64LE(at + 16)),
                fileSize: Number(table.readBigUInt64LE(at + 32)),
            });
        }
        const dynamic = segments.find((segment) => segment.type === dynamicSegment);
        if (!dynamic || dynamic.fileSize > maximumDynamicBytes) {
            return undefined;
        }
        const entries = bytesAt(dynamic.offset, dynamic.fileSize);
        if (!entries) {
            return undefined;
        }
        const needed = [];
        let stringTable;
        let stringTableSize;
        for (let at = 0; at + dynamicEntryBytes <= entries.length; at += dynamicEntryBytes) {
            const tag = entries.readBigInt64LE(at);
            const value = Number(entries.readBigUInt64LE(at + 8));
            if (tag === 0n) {
                break;
            } else if (tag === neededTag) {
                needed.push(value);
            } else if (tag === stringTableTag) {
                stringTable = value;
            } else if (tag === stringTableSizeTag) {
                stringTableSize = value;
            }
        }
        // The string table is named by its address once loaded: the file offset is found from
        // the loaded segment that holds it.
        const holder = segments.find((segment) => segment.type === loadSegment &&
                                                  stringTable >= segment.address &&
                                                  stringTable < segment.address + segment.fileSize);
        if (!holder || stringTableSize === undefined) {
            return undefined;
        }
        const tableOffset = holder.offset + (stringTable - holder.address);
        const names = [];
        for (const nameOffset of needed) {
            const room = Math.min(maximumNameBytes, stringTableSize - nameOffset,
                                  size - tableOffset - nameOffset);
            const bytes = room > 0 ? bytesAt(tableOffset + nameOffset, room) : undefined;
            const end = bytes?.indexOf(0) ?? -1;
            if (end < 0) {
                return undefined;
            }
            names.push(bytes.toString('latin1', 0, end));
        }
        return names;
    } finally {
        fs.closeSync(descriptor);
    }
}

// A module built with AddressSanitizer needs the sanitizer's runtime loaded before anything
// else; loading it into a process without that runtime ends the process on the spot. Such a
// module is only usable when the runtime is already here (LD_PRELOAD, as a test does).
// GCC's runtime is libasan.so, clang's libclang_rt.asan-<machine>.so.
const runtimeNames = ['libasan.so', 'libclang_rt.asan-'];

// The runtimes the module needs: those its dynamic section names, and where that cannot be
// read, those whose name it holds anywhere.
function runtimesNeeded(file) {
    const needed = neededLibraries(file);
    if (needed === undefined) {
        return textsInFile(file, runtimeNames);
    }
    return runtimeNames.filter((name) => needed.some((library) => library.startsWith(name)));
}

function sanitizerRuntimeMissing(file) {
    const names = runtimesNeeded(file);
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

module.exports = { neededLibraries, sanitizerRuntimeMissing };
