'use strict';

// Joins the core's CommonJS modules into the one script that a single executable carries.
// Usage: node bundle.js <source directory> <entry module> <output file>
//
// Each module becomes a function in a table keyed by its path (without ".js"); a small loader
// resolves "./x" and "../x" between them and hands "node:" built-ins to the executable's own
// require, which loads only built-ins. No third-party code and no transformation of the sources.

const fs = require('node:fs');
const path = require('node:path');

function moduleFiles(directory, prefix = '') {
    const files = [];
    for (const entry of fs.readdirSync(directory, { withFileTypes: true })
             .sort((a, b) => a.name.localeCompare(b.name))) {
        const relative = prefix === '' ? entry.name : `${prefix}/${entry.name}`;
        if (entry.isDirectory()) {
            files.push(...moduleFiles(path.join(directory, entry.name), relative));
        } else if (entry.name.endsWith('.js')) {
            files.push(relative);
        }
    }
    return files;
}

function bundle(sourceDirectory, entry) {
    const pieces = [
        '\'use strict\';',
        '// Generated from devcore/src by devcore/tools/bundle.js; do not edit.',
        'const quorvelModules = {',
    ];
    for (const file of moduleFiles(sourceDirectory)) {
        const source = fs.readFileSync(path.join(sourceDirectory, file), 'utf8');
        pieces.push(
            `${JSON.stringify(file.slice(0, -3))}: function (module, exports, require) {`, source,
            '},');
    }
    pieces.push('};', `
const quorvelBuiltinRequire = require;
const quorvelLoaded = new Map();
function quorvelResolve(from, request) {
    if (request.startsWith('node:')) {
        return quorvelBuiltinRequire(request);
    }
    const parts = from.split('/').slice(0, -1);
    for (const part of request.replace(/\\.js$/, '').split('/')) {
        if (part === '..') {
            parts.pop();
        } else if (part !== '.') {
            parts.push(part);
        }
    }
    return quorvelLoad(parts.join('/'));
}
function quorvelLoad(id) {
    if (!quorvelLoaded.has(id)) {
        const factory = quorvelModules[id];
        if (!factory) {
            throw new Error('No bundled module ' + id);
        }
        const module = { exports: {} };
        quorvelLoaded.set(id, module);
        factory(module, module.exports, (request) => quorvelResolve(id, request));
    }
    return quorvelLoaded.get(id).exports;
}
quorvelLoad(${JSON.stringify(entry)});
`);
    return pieces.join('\n');
}

const [sourceDirectory, entry, output] = process.argv.slice(2);
if (!sourceDirectory || !entry || !output) {
    process.stderr.write('usage: node bundle.js <source directory> <entry module> <output file>\n');
    process.exit(2);
}
fs.writeFileSync(output, bundle(sourceDirectory, entry));
