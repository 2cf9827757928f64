'use strict';

// Joins CommonJS modules into the one script that a single executable carries.
// Usage: node bundle.js <source directory> <entry module> <output file> [--without-test-knobs]
//                       [--notices]
//
// With --without-test-knobs (the release build), the source directory's TestKnobs.js is
// replaced by NoTestKnobs.js wherever it is required: the core then carries no code that reads
// the test settings file, and its knobs are off whatever a data home holds.
//
// Starting from the entry module, every module reached through a literal require() is taken:
// the sources' own modules, and the pinned npm packages they use (the MCP SDK and what it
// needs), resolved at build time as Node would resolve them. Each module becomes a function in
// a table keyed by its path relative to the source directory, with the table of what each of
// its requests resolved to; JSON files become their parsed value. "node:" and other built-ins go
// to the executable's own require, which loads only built-ins. The sources are not transformed.
//
// The script is written in ASCII alone (see asciiSource below).
//
// With --notices, the output file receives instead the licence notices of the npm packages the
// script would carry (each package's name, version, the licence its package.json names and the
// text of its licence file), for the notices the app shows: the list follows what is bundled,
// so a package the core starts to need is named without anyone remembering to.

const fs = require('node:fs');
const path = require('node:path');
const Module = require('node:module');

const builtins = new Set(Module.builtinModules);
const literalRequire = /\brequire\(\s*(['"])([^'"\n]+)\1\s*\)/g;

function isBuiltin(request) {
    return request.startsWith('node:') || builtins.has(request) ||
        builtins.has(request.split('/')[0]);
}

// `substitutes` maps a resolved file to the file taken in its place.
function collect(sourceDirectory, entryFile, substitutes) {
    const modules = new Map();
    const key = (file) => path.relative(sourceDirectory, file).split(path.sep).join('/');
    const pending = [entryFile];
    while (pending.length > 0) {
        const file = pending.pop();
        if (modules.has(key(file))) {
            continue;
        }
        const source = fs.readFileSync(file, 'utf8');
        const resolved = {};
        modules.set(key(file), { file, source, resolved });
        if (file.endsWith('.json')) {
            continue;
        }
        const resolve = Module.createRequire(file).resolve;
        for (const match of source.matchAll(literalRequire)) {
            const request = match[2];
            if (isBuiltin(request) || request in resolved) {
                continue;
            }
            let target;
            try {
                target = resolve(request);
            } catch {
                // A require the code guards (an optional package); it fails when reached.
                continue;
            }
            target = substitutes.get(target) ?? target;
            resolved[request] = key(target);
            pending.push(target);
        }
    }
    return modules;
}

function modulesOf(root, entryFile, { testKnobs }) {
    const substitutes = new Map();
    if (!testKnobs) {
        substitutes.set(path.join(root, 'TestKnobs.js'), path.join(root, 'NoTestKnobs.js'));
    }
    return collect(root, entryFile, substitutes);
}

// The folder of the npm package a bundled file belongs to, or null for the sources' own files.
function packageFolder(file) {
    const marker = `${path.sep}node_modules${path.sep}`;
    const at = file.lastIndexOf(marker);
    if (at < 0) {
        return null;
    }
    const parts = file.slice(at + marker.length).split(path.sep);
    const depth = parts[0].startsWith('@') ? 2 : 1;
    return path.join(file.slice(0, at + marker.length), ...parts.slice(0, depth));
}

const licenceFile = /^(licen[cs]e|copying)(\.(md|txt|markdown))?$/i;

function packageNotice(folder) {
    const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
    const named = manifest.license;
    const licence = typeof named === 'string' ? named : (named?.type ?? 'not stated');
    const heading = `${manifest.name} ${manifest.version} (npm)`;
    const lines = [heading, '-'.repeat(heading.length), `Licence: ${licence}`, ''];
    const files = fs.readdirSync(folder).filter((name) => licenceFile.test(name)).sort();
    if (files.length === 0) {
        lines.push(`The package carries no licence file; its package.json names ${licence}.`);
    }
    for (const name of files) {
        const text = fs.readFileSync(path.join(folder, name), 'utf8');
        lines.push(text.replace(/\r\n/g, '\n').trimEnd());
    }
    return { name: manifest.name, version: manifest.version, text: lines.join('\n') };
}

function notices(sourceDirectory, entry, options) {
    const root = path.resolve(sourceDirectory);
    const entryFile = require.resolve(path.join(root, entry));
    const folders = new Set();
    for (const { file } of modulesOf(root, entryFile, options).values()) {
        const folder = packageFolder(file);
        if (folder) {
            folders.add(folder);
        }
    }
    const order = (a, b) => (a < b ? -1 : (a > b ? 1 : 0));
    const packages = [...folders].map(packageNotice).sort(
        (a, b) => order(a.name, b.name) || order(a.version, b.version));
    const pieces = [
        'npm packages in Quorvel\'s core',
        '==============================',
        '',
        'Quorvel\'s core (Contents/Helpers/quorvel-core) carries these npm packages, each used',
        'under the licence named with it.',
    ];
    for (const { text } of packages) {
        pieces.push('', '', text);
    }
    return pieces.join('\n') + '\n';
}

// The single executable hands its script to V8 as UTF-8: a script with a single character
// beyond ASCII becomes a string of two bytes a character, decoded in full at every start
// (2.6 MB of the core's, whose characters beyond ASCII are nearly all in the translated
// messages of zod's locales: 10 to 20 ms of every start of the core). So every such character
// is written as the escape that stands for it, where the language makes the two the same: in a
// comment, a string, a regular expression (whose `source` then shows the escape, matching the
// same), and the text of a template no tag reads (a tag gets the raw text as written).
// Anywhere else the module is refused, never changed: what the program does must not depend on
// how it is spelt. The strings and templates are parsed again and compared with the originals.
// The parser is Node's own copy of acorn, which is reachable only with --expose-internals.
let acorn;

function parserOf() {
    if (acorn === undefined) {
        try {
            acorn = require('internal/deps/acorn/acorn/dist/acorn');
        } catch (error) {
            throw new Error(`this node carries no parser the bundler knows (${error.message})`);
        }
    }
    return acorn;
}

const beyondAscii = /[^\x00-\x7f]/;

function parsed(source, onComment) {
    return parserOf().parse(source, {
        ecmaVersion: 'latest',
        sourceType: 'script',
        allowReturnOutsideFunction: true,
        allowHashBang: true,
        onComment,
    });
}

// Every node of the tree, parents before children, with the node that holds each.
function* nodesOf(node, parent = null) {
    yield [node, parent];
    for (const value of Object.values(node)) {
        for (const child of Array.isArray(value) ? value : [value]) {
            if (child !== null && typeof child === 'object' && typeof child.type === 'string') {
                yield* nodesOf(child, node);
            }
        }
    }
}

// The values the module's strings and untagged templates stand for, in order.
function literalValues(tree) {
    const values = [];
    for (const [node] of nodesOf(tree)) {
        if (node.type === 'Literal' && typeof node.value === 'string') {
            values.push(node.value);
        } else if (node.type === 'TemplateElement') {
            values.push(node.value.cooked);
        }
    }
    return values;
}

// `source` (module `id`) with every character beyond ASCII escaped; throws where one cannot be.
function asciiSource(id, source) {
    if (!beyondAscii.test(source)) {
        return source;
    }
    const spans = [];
    const tree = parsed(source, (block, text, start, end) => spans.push([start, end]));
    const tagged = new Set();
    for (const [node, parent] of nodesOf(tree)) {
        if (node.type === 'TaggedTemplateExpression') {
            tagged.add(node.quasi);
        } else if ((node.type === 'Literal' && (typeof node.value === 'string' || node.regex)) ||
                   (node.type === 'TemplateElement' && !tagged.has(parent))) {
            spans.push([node.start, node.end]);
        }
    }
    spans.sort((a, b) => a[0] - b[0]);
    let output = '';
    let span = 0;
    // A UTF-16 unit at a time: a character beyond the first plane is written as the escapes of
    // its two units, which every place an escape may stand reads as that one character.
    for (let index = 0; index < source.length; index += 1) {
        const unit = source.charCodeAt(index);
        if (unit < 0x80) {
            output += source[index];
            continue;
        }
        while (span < spans.length && spans[span][1] <= index) {
            span += 1;
        }
        if (span === spans.length || spans[span][0] > index) {
            throw new Error(`${id}: the character at ${index} is neither in a comment, a ` +
                            'string, a regular expression nor an untagged template');
        }
        // After a backslash the character means itself, or nothing at all (a line break): an
        // escape in its place would no longer follow one.
        if (source[index - 1] === '\\') {
            throw new Error(`${id}: the character at ${index} follows a backslash`);
        }
        output += `\\u${unit.toString(16).padStart(4, '0')}`;
    }
    const same = JSON.stringify(literalValues(parsed(output))) ===
                 JSON.stringify(literalValues(tree));
    if (!same) {
        throw new Error(`${id}: its strings changed when written in ASCII`);
    }
    return output;
}

function bundle(sourceDirectory, entry, options) {
    const root = path.resolve(sourceDirectory);
    const entryFile = require.resolve(path.join(root, entry));
    const modules = modulesOf(root, entryFile, options);
    const pieces = [
        '\'use strict\';',
        '// Generated by devcore/tools/bundle.js; do not edit.',
        'const quorvelModules = {',
    ];
    for (const id of [...modules.keys()].sort()) {
        const { file, source, resolved } = modules.get(id);
        const body = asciiSource(id, file.endsWith('.json') ?
                                         `module.exports = ${source.trim()};` :
                                         source.replace(/^#!.*/, ''));
        // The sources' own modules are nearly all run as the program starts: in parentheses,
        // V8 compiles their top level with the script, so that the single executable's code
        // cache carries it and the start only reads it. The npm packages, most of them loaded
        // only once used, are compiled then.
        const eager = packageFolder(file) === null;
        pieces.push(
            `${JSON.stringify(id)}: [${JSON.stringify(resolved)}, ${eager ? '(' : ''}` +
                'function (module, exports, require, __filename, __dirname) {',
            body, `}${eager ? ')' : ''}],`);
    }
    pieces.push('};', `
const quorvelBuiltinRequire = require;
const quorvelLoaded = new Map();
function quorvelLoad(id) {
    if (!quorvelLoaded.has(id)) {
        const entry = quorvelModules[id];
        if (!entry) {
            throw new Error('No bundled module ' + id);
        }
        const [resolved, factory] = entry;
        const module = { exports: {}, id };
        quorvelLoaded.set(id, module);
        const load = (request) => {
            if (Object.prototype.hasOwnProperty.call(resolved, request)) {
                return quorvelLoad(resolved[request]);
            }
            return quorvelBuiltinRequire(request);
        };
        factory.call(module.exports, module, module.exports, load, '/' + id,
                     '/' + id.split('/').slice(0, -1).join('/'));
    }
    return quorvelLoaded.get(id).exports;
}
quorvelLoad(${JSON.stringify(path.relative(root, entryFile).split(path.sep).join('/'))});
`);
    return pieces.join('\n');
}

const [sourceDirectory, entry, output, ...options] = process.argv.slice(2);
const knownOptions = ['--without-test-knobs', '--notices'];
if (!sourceDirectory || !entry || !output ||
    options.some((option) => !knownOptions.includes(option))) {
    process.stderr.write('usage: node bundle.js <source directory> <entry module> <output file> ' +
                         '[--without-test-knobs] [--notices]\n');
    process.exit(2);
}
const make = options.includes('--notices') ? notices : bundle;
if (make === bundle && !process.execArgv.includes('--expose-internals')) {
    // Again, with the parser in reach (see asciiSource).
    const { status } = require('node:child_process').spawnSync(
        process.execPath, ['--expose-internals', __filename, ...process.argv.slice(2)],
        { stdio: 'inherit' });
    process.exit(status ?? 1);
}
fs.writeFileSync(output,
                 make(sourceDirectory, entry,
                      { testKnobs: !options.includes('--without-test-knobs') }));
