'use strict';

// Connector logos: small PNG or JPEG images kept as files under `logos/` in the data home, each
// named by its logo id. A changed logo gets a new id, so a cached image is never stale.

const fs = require('node:fs');
const path = require('node:path');

const crypto = require('../LazyCrypto');
const { CoreError, invalidParams } = require('../CoreError');
const { kindOf, readDataFile, writeFileAtomically } = require('./DataHome');

// The app sends at most this much, a thumbnail of at most 128 pixels on a side.
const maximumLogoBytes = 2 * 1024 * 1024;
const maximumLogoSide = 128;
const logoIdentifier = /^[0-9a-f-]{36}$/;

function pngSize(bytes) {
    const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    if (bytes.length < 33 || !bytes.subarray(0, 8).equals(signature) ||
        bytes.toString('latin1', 12, 16) !== 'IHDR') {
        return undefined;
    }
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// The frame header (SOF0…SOF15 except DHT, JPG and DAC) holds the image's size.
function jpegSize(bytes) {
    if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) {
        return undefined;
    }
    let offset = 2;
    while (offset + 9 < bytes.length) {
        if (bytes[offset] !== 0xff) {
            return undefined;
        }
        const marker = bytes[offset + 1];
        if (marker === 0xff) {
            offset += 1;
            continue;
        }
        const length = bytes.readUInt16BE(offset + 2);
        if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
            return {
                width: bytes.readUInt16BE(offset + 7),
                height: bytes.readUInt16BE(offset + 5)
            };
        }
        if (length < 2) {
            return undefined;
        }
        offset += 2 + length;
    }
    return undefined;
}

// The image bytes of a "png_base64" parameter, checked: strict base64, a PNG or JPEG of at most
// 2 MiB and at most 128 pixels on a side.
function checkedLogo(text, key) {
    if (typeof text !== 'string' || text.length === 0 ||
        !/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text)) {
        throw invalidParams(`"${key}" must be standard base64 on one line.`);
    }
    if (text.length > Math.ceil(maximumLogoBytes / 3) * 4) {
        throw invalidParams(`"${key}" is larger than ${maximumLogoBytes} bytes.`);
    }
    const bytes = Buffer.from(text, 'base64');
    const size = pngSize(bytes) ?? jpegSize(bytes);
    if (!size) {
        throw invalidParams(`"${key}" is not a PNG or JPEG image.`);
    }
    if (size.width < 1 || size.height < 1 || size.width > maximumLogoSide ||
        size.height > maximumLogoSide) {
        throw invalidParams(
            `"${key}" must be at most ${maximumLogoSide} by ${maximumLogoSide} pixels.`);
    }
    return bytes;
}

class LogoStore {
    constructor(home) {
        this.directory = path.join(home, 'logos');
    }

    file(id) {
        if (!logoIdentifier.test(id)) {
            return undefined;
        }
        return path.join(this.directory, id);
    }

    read(id) {
        const file = this.file(id);
        if (!file) {
            return undefined;
        }
        try {
            this.checkDirectory();
            return readDataFile(file, null);
        } catch {
            return undefined;
        }
    }

    // Writes the image before the transaction's state; returns the new logo id.
    stage(transaction, bytes) {
        const id = crypto.randomUUID();
        transaction.beforeCommit.push(() => {
            // Looked at first: a making of the folder would fail on whatever stands there in
            // the system's words, not the core's.
            this.checkDirectory();
            fs.mkdirSync(this.directory, { recursive: true, mode: 0o700 });
            this.checkDirectory();
            writeFileAtomically(this.file(id), bytes);
        });
        return id;
    }

    // Throws the coded answer when `logos` is not a folder of the data home's own: a link to a
    // folder elsewhere would have the core write there, as it writes no other file of its own.
    checkDirectory() {
        const status = fs.lstatSync(this.directory, { throwIfNoEntry: false });
        if (status === undefined || status.isDirectory()) {
            return;
        }
        let what = status.isSymbolicLink() ? 'a link' :
                   status.isFile()         ? 'a file' :
                                             kindOf(status);
        if (status.isSymbolicLink()) {
            try {
                what += ` to ${fs.readlinkSync(this.directory)}`;
            } catch {
                // Named without its target.
            }
        }
        throw new CoreError(
            'core_state_unreadable',
            `The data home's logos folder is ${what}; the core keeps its files only inside the ` +
                'data home. Put a folder of its own in its place, then try again.',
            this.directory);
    }

    discardAfter(transaction, id) {
        transaction.afterCommit.push(() => {
            const file = this.file(id);
            if (file) {
                fs.rmSync(file, { force: true });
            }
        });
    }
}

module.exports = {
    LogoStore,
    checkedLogo,
    maximumLogoBytes
};
