'use strict';

// The library check of a signed program: the transport addon runs inside the program, so it must
// be signed by whoever signed the program. A program whose signature carries a leaf certificate
// loads a library only when the library's signature names the identifier it should, carries the
// very same certificate, is signed by that leaf, and states the digest of the library's bytes;
// the bytes are hashed through the descriptor that is then loaded (/proc/self/fd/N), so what
// runs is what was checked. A program signed ad hoc checks nothing more: an ad hoc signature is
// one anyone who can write the file can make, and such a program is trusted by nothing that a
// library check would protect. A program whose own signature cannot be read loads nothing.
//
// The signature is the sidecar "<file>.qsig": {"payload": TEXT, "signature": BASE64}, TEXT being
// {"format_version": 1, "identifier", "executable_sha256", "info"?, "certificate"?: {"subject_ou",
// "public_key", "anchor_signature"}}; the leaf signs "quorvel-codesign signature v1\n" + TEXT.
// Members not known at either level make the signature unreadable.

const fs = require('node:fs');

const signedPrefix = 'quorvel-codesign signature v1\n';
const maximumSignatureBytes = 64 * 1024;

class LibraryRefused extends Error {}

function readSidecar(file) {
    let fd;
    try {
        fd = fs.openSync(`${file}.qsig`,
                         fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
    } catch (error) {
        if (error.code === 'ENOENT') {
            return undefined;
        }
        throw new LibraryRefused(`its signature cannot be read (${error.code ?? error.message})`);
    }
    let text;
    try {
        const status = fs.fstatSync(fd);
        if (!status.isFile() || status.size > maximumSignatureBytes) {
            throw new LibraryRefused('its signature is not a signature file');
        }
        text = fs.readFileSync(fd, 'utf8');
    } finally {
        fs.closeSync(fd);
    }
    const only = (value, members) => value !== null && typeof value === 'object' &&
        !Array.isArray(value) && Object.keys(value).every((key) => members.includes(key));
    let outer;
    let payload;
    try {
        outer = JSON.parse(text);
        payload = JSON.parse(outer.payload);
    } catch {
        throw new LibraryRefused('its signature is not a signature file');
    }
    if (!only(outer, ['payload', 'signature']) || typeof outer.payload !== 'string' ||
        !only(payload, ['format_version', 'identifier', 'executable_sha256', 'info',
                        'certificate']) ||
        payload.format_version !== 1 || typeof payload.identifier !== 'string' ||
        !/^[0-9a-f]{64}$/.test(payload.executable_sha256 ?? '') ||
        (payload.certificate !== undefined &&
         !only(payload.certificate, ['subject_ou', 'public_key', 'anchor_signature']))) {
        throw new LibraryRefused('its signature is not one this program reads');
    }
    return { payloadText: outer.payload, payload, signature: outer.signature };
}

// The program's own certificate, or undefined when it is signed ad hoc. A program whose own
// signature cannot be read (none, not a file, too large, not one this program reads) loads no
// library: the library would run before anyone looks at the program again, and could put a
// signature back for the broker to find.
function programCertificate(programPath) {
    let signature;
    try {
        signature = readSidecar(programPath);
    } catch (error) {
        throw new LibraryRefused(`this program's own signature cannot be read: ${error.message}`);
    }
    if (signature === undefined) {
        throw new LibraryRefused('this program has no signature of its own');
    }
    return signature.payload.certificate;
}

function sameCertificate(a, b) {
    return a.subject_ou === b.subject_ou && a.public_key === b.public_key &&
        a.anchor_signature === b.anchor_signature;
}

// Loads the library `file` into `module` (as process.dlopen does) once it passes the check of
// the program at `programPath`; throws an Error saying why a library is refused.
function loadSignedLibrary(module, file, { identifier, programPath }) {
    const certificate = programCertificate(programPath);
    if (certificate === undefined) {
        process.dlopen(module, file);
        return;
    }
    const crypto = require('node:crypto');
    const refuse = (why) => {
        throw new LibraryRefused(`${file} is not signed as this program is: ${why}.`);
    };
    let signature;
    try {
        signature = readSidecar(file);
    } catch (error) {
        refuse(error.message);
    }
    if (signature === undefined) {
        refuse('it has no signature');
    }
    const { payload } = signature;
    if (payload.identifier !== identifier) {
        refuse(`its signature names ${JSON.stringify(payload.identifier)}`);
    }
    if (payload.certificate === undefined || !sameCertificate(payload.certificate, certificate)) {
        refuse('its signature carries another certificate, or none');
    }
    let verified = false;
    try {
        const key = crypto.createPublicKey({
            key: {
                kty: 'OKP',
                crv: 'Ed25519',
                x: Buffer.from(certificate.public_key, 'base64').toString('base64url'),
            },
            format: 'jwk',
        });
        verified = typeof signature.signature === 'string' &&
            crypto.verify(null, Buffer.from(signedPrefix + signature.payloadText, 'utf8'), key,
                          Buffer.from(signature.signature, 'base64'));
    } catch {
        verified = false;
    }
    if (!verified) {
        refuse('its signature does not verify');
    }
    const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    try {
        if (!fs.fstatSync(fd).isFile()) {
            refuse('it is not a file');
        }
        const digest = crypto.createHash('sha256').update(fs.readFileSync(fd)).digest('hex');
        if (digest !== payload.executable_sha256) {
            refuse('its bytes are not those its signature states');
        }
        process.dlopen(module, `/proc/self/fd/${fd}`);
    } finally {
        fs.closeSync(fd);
    }
}

module.exports = { LibraryRefused, loadSignedLibrary };
