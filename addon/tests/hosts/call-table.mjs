// Host: calls addon functions as a table on stdin describes and prints, as one JSON line, what
// each call did: its return value or the class and message of what it threw, and every call
// of the callbacks it was given.
//
// stdin: [{"fn": name, "args": [argument...]}, ...] where an argument is
//   {"function": true} | {"string": text} | {"repeat": text, "count": n} | {"number": n} |
//   {"undefined": true}

import fs from 'node:fs';

const module = { exports: {} };
process.dlopen(module, process.env.QUORVEL_ADDON);
const addon = module.exports;

const rows = JSON.parse(fs.readFileSync(0, 'utf8'));
const results = [];
const pending = new Set();

function argument(entry, result) {
    if (entry.function) {
        const callback = (...args) => {
            result.callbacks.push(args);
            pending.delete(result);
            finishWhenDone();
        };
        return callback;
    }
    if ('string' in entry) return entry.string;
    if ('repeat' in entry) return entry.repeat.repeat(entry.count);
    if ('number' in entry) return entry.number;
    return undefined;
}

// Nothing else keeps the process alive while answers are on their way: the agent callbacks do
// not hold the event loop open.
const keepAlive = setInterval(() => {}, 1000);
let rowsDone = false;

function finishWhenDone() {
    if (rowsDone && pending.size === 0) {
        clearInterval(keepAlive);
        process.stdout.write(JSON.stringify(results) + '\n');
    }
}

for (const row of rows) {
    const result = { fn: row.fn, callbacks: [] };
    const args = row.args.map((entry) => argument(entry, result));
    try {
        const returned = addon[row.fn](...args);
        result.returned = returned === undefined ? { type: 'undefined' } : { type: typeof returned, value: returned };
        if (/^(eventKit|remindersAgent)/.test(row.fn) && result.callbacks.length === 0) {
            pending.add(result);
        }
    } catch (error) {
        result.threw = { class: error.constructor.name, message: error.message, code: error.code ?? null };
    }
    results.push(result);
}
rowsDone = true;
finishWhenDone();
