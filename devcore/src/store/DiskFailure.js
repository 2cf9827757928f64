'use strict';

// How a failure of the disk under the data home is answered: in Quorvel's own words under a
// code, never as the system's error text (which names internal paths and reads as the system's,
// not Quorvel's). The system's error goes to standard error, whose tail the broker keeps.

const { CoreError } = require('../CoreError');

// Errors of a disk that has no room left for what the core writes.
function isNoSpace(error) {
    return error?.code === 'ENOSPC' || error?.code === 'EDQUOT';
}

const diskFullMessage =
    'The disk that holds the data home is full, so the change was not made. Free some space on ' +
    'it and try again; reading works meanwhile.';

// The error a request gets when its change could not be written for want of room.
function diskFull(home) {
    return new CoreError('core_disk_full', diskFullMessage, home);
}

// What the owner is told of a system error, by its code.
const systemReasons = new Map([
    ['EROFS', 'the disk that holds it is read-only'],
    ['ENAMETOOLONG', 'a name in its path is too long for the disk'],
    ['ENOTDIR', 'a file stands where a folder of its path should be'],
    ['EEXIST', 'a file stands where a folder of its path should be'],
    ['EACCES', 'Quorvel is not allowed to use it'],
    ['EPERM', 'Quorvel is not allowed to use it'],
    ['EIO', 'the disk failed to read or write'],
    ['ELOOP', 'its path holds too many links'],
    ['EMFILE', 'Quorvel has too many files open'],
    ['ENFILE', 'the system has too many files open'],
]);

// A system error (one with a code and the call that failed) met while using the data home at
// `home`, as the coded error the owner gets; any other error comes back as it is.
function dataHomeFailure(error, home) {
    if (error instanceof CoreError || typeof error?.code !== 'string' ||
        typeof error?.syscall !== 'string') {
        return error;
    }
    process.stderr.write(`quorvel-core: the data home failed: ${error.message}\n`);
    if (isNoSpace(error)) {
        return diskFull(home);
    }
    const reason = systemReasons.get(error.code) ?? 'the system refused to read or write it';
    return new CoreError(
        'core_internal_error', `The data home could not be used: ${reason}. Nothing was changed.`,
        home);
}

module.exports = { dataHomeFailure, diskFull, diskFullMessage, isNoSpace };
