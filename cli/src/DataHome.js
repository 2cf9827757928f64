'use strict';

// Which data home the command-line programs name in their handshake: the same choice the desktop
// app makes, so that both reach the same core.
//
// Official builds name none, so that the broker serves its default ("<home>/.quorvel"); every
// other build names "<home>/.quorvel-development", so that a development build never works on
// the official data. MARVETH_HOME overrides both, except that a build that is not official is
// sent to the development data home when the variable names the official one, however it is
// written (letter case, symbolic links, trailing separators, "." and ".." components).

const fs = require('node:fs');
const path = require('node:path');

const dataHomeVariable = 'MARVETH_HOME';
// The kernel's own bound for one lookup; a loop of links stops resolving there.
const maximumLinksFollowed = 40;
const whiteSpace = /^\p{White_Space}+|\p{White_Space}+$/gu;

function standardized(text) {
    let normal = path.posix.normalize(text);
    while (normal.length > 1 && normal.endsWith('/')) {
        normal = normal.slice(0, -1);
    }
    return normal;
}

// Absolute (against `workingDirectory`) and standardized; symbolic links resolved component by
// component from the root while the components exist, also a link whose target does not exist
// yet (which realpath would give up on), the missing rest appended as written.
function canonicalDataHomePath(text, workingDirectory = process.cwd()) {
    const start = standardized(path.posix.isAbsolute(text) ? text : `${workingDirectory}/${text}`);
    const remaining = start.split('/').filter((component) => component !== '');
    let resolved = '/';
    let linksFollowed = 0;
    while (remaining.length > 0) {
        const component = remaining.shift();
        if (component === '.') {
            continue;
        }
        if (component === '..') {
            resolved = path.posix.dirname(resolved);
            continue;
        }
        const candidate = path.posix.join(resolved, component);
        let status;
        try {
            status = fs.lstatSync(candidate);
        } catch {
            status = undefined;
        }
        if (status === undefined || linksFollowed >= maximumLinksFollowed) {
            resolved = path.posix.join(candidate, ...remaining);
            break;
        }
        if (!status.isSymbolicLink()) {
            resolved = candidate;
            continue;
        }
        linksFollowed += 1;
        let target;
        try {
            target = fs.readlinkSync(candidate);
        } catch {
            resolved = candidate;
            continue;
        }
        if (target.startsWith('/')) {
            resolved = '/';
        }
        remaining.unshift(...target.split('/').filter((piece) => piece !== ''));
    }
    return standardized(resolved);
}

// Canonically equivalent texts in either letter case compare equal (NFC, then case folding).
function comparisonForm(text) {
    return text.normalize('NFC').toUpperCase().toLowerCase();
}

// The data home to name, or undefined to leave the broker's default.
function defaultDataHome({ environment, trustMode, homeDirectory, workingDirectory }) {
    const officialHome =
        canonicalDataHomePath(path.posix.join(homeDirectory, '.quorvel'), workingDirectory);
    const developmentHome = canonicalDataHomePath(
        path.posix.join(homeDirectory, '.quorvel-development'), workingDirectory);
    const official = trustMode === 'official';
    const configured = environment[dataHomeVariable];
    if (typeof configured === 'string') {
        const trimmed = configured.replace(whiteSpace, '');
        if (trimmed !== '') {
            const candidate = canonicalDataHomePath(trimmed, workingDirectory);
            if (!official && comparisonForm(candidate) === comparisonForm(officialHome)) {
                return developmentHome;
            }
            return candidate;
        }
    }
    return official ? undefined : developmentHome;
}

module.exports = {
    canonicalDataHomePath,
    defaultDataHome,
};
