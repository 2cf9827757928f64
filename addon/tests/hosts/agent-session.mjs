// Host: calls the agent functions of the module at $QUORVEL_ADDON as the steps on stdin say and
// prints, as one JSON line when the steps are done, what every tagged call did: its return
// value or what it threw, and every call of its callback (texts over 4,096 bytes are shown by
// length, head and tail). Waits end on conditions only.
//
//   {"do": "call", "tag": t, "fn": name, "payload": text?, "repeat": n?}
//       starts the call (n calls tagged t0…t(n-1) with "repeat"); a payload of
//       {"fill": n, "prefix": p} is p followed by "x" up to n bytes
//   {"do": "wait", "tags": [t…]}          until each of these has been answered
//   {"do": "waitFile", "path": p, "lines": n, "match": text?}
//                                         until the file has n lines (containing text)
//   {"do": "writeFile", "path": p, "text": t}
//   {"do": "kill", "program": path}       SIGKILL the processes of this program serving our
//                                         socket directory, and wait until they are gone
//   {"do": "worker", "steps": [call steps], "until": {waitFile step}}
//       runs the calls in a worker thread that loads the module itself, waits for the
//       condition, then terminates the worker and waits for it to end
//   {"do": "pending", "tags": [t…]}       records which of these have no answer yet
// The module's callbacks do not keep the process alive, so the host ends once its steps are
// done; requests still in flight are cancelled by the environment's cleanup.

import fs from 'node:fs';
import { isMainThread, parentPort, Worker, workerData } from 'node:worker_threads';

const module = { exports: {} };
process.dlopen(module, process.env.QUORVEL_ADDON);
const addon = module.exports;

const steps = isMainThread ? JSON.parse(fs.readFileSync(0, 'utf8')) : workerData;
const results = {};
const notes = [];
let wake = null;

function shown(text) {
    if (typeof text !== 'string' || text.length <= 4096) {
        return text;
    }
    return { length: Buffer.byteLength(text), head: text.slice(0, 64), tail: text.slice(-64) };
}

function payloadOf(step) {
    if (step.payload && typeof step.payload === 'object') {
        const prefix = step.payload.prefix ?? '';
        return prefix + 'x'.repeat(step.payload.fill - Buffer.byteLength(prefix));
    }
    return step.payload;
}

function startCall(step, tag) {
    const result = { callbacks: [] };
    results[tag] = result;
    const callback = (...args) => {
        result.callbacks.push(args.length === 1 ? shown(args[0]) : { arguments: args.map(shown) });
        wake?.();
    };
    try {
        const args = step.payload === undefined ? [callback] : [payloadOf(step), callback];
        const returned = addon[step.fn](...args);
        result.returned = returned === undefined ? 'undefined' : typeof returned;
    } catch (error) {
        result.threw = error.message;
    }
}

async function until(condition) {
    // File conditions are polled; callback conditions wake on the callback.
    while (!condition()) {
        await new Promise((resolve) => {
            wake = resolve;
            setTimeout(resolve, 10);
        });
    }
}

function fileLines(path, match) {
    let text = '';
    try {
        text = fs.readFileSync(path, 'utf8');
    } catch {
        return 0;
    }
    return text.split('\n').filter((line) => line.length > 0 && (!match || line.includes(match))).length;
}

function processesOf(program) {
    const found = [];
    for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            if (fs.readlinkSync(`/proc/${entry}/exe`) !== program) continue;
            const environment = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
            if (environment.includes(`QUORVEL_IPC_DIR=${process.env.QUORVEL_IPC_DIR}`)) {
                found.push(Number(entry));
            }
        } catch {
            // gone meanwhile
        }
    }
    return found;
}

async function run(step) {
    if (step.do === 'call') {
        if (step.repeat) {
            for (let index = 0; index < step.repeat; ++index) startCall(step, `${step.tag}${index}`);
        } else {
            startCall(step, step.tag);
        }
    } else if (step.do === 'wait') {
        await until(() => step.tags.every((tag) => results[tag]?.callbacks.length > 0));
    } else if (step.do === 'waitFile') {
        await until(() => fileLines(step.path, step.match) >= step.lines);
    } else if (step.do === 'writeFile') {
        fs.writeFileSync(step.path, step.text);
    } else if (step.do === 'kill') {
        const pids = processesOf(step.program);
        notes.push({ killed: pids.length });
        for (const pid of pids) process.kill(pid, 'SIGKILL');
        await until(() => pids.every((pid) => {
            try {
                fs.readlinkSync(`/proc/${pid}/exe`);
                return false;
            } catch {
                return true;
            }
        }));
    } else if (step.do === 'pending') {
        notes.push({ pending: step.tags.filter((tag) => results[tag]?.callbacks.length === 0) });
    } else if (step.do === 'worker') {
        const worker = new Worker(new URL(import.meta.url), { workerData: step.steps });
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        worker.on('message', (message) => {
            if (message.callback) {
                results[message.callback.tag] ??= { callbacks: [] };
                results[message.callback.tag].callbacks.push(message.callback.text);
                wake?.();
            } else if (message.started) {
                Object.assign(results, message.started);
            }
        });
        await run(step.until);
        // Messages a worker posted but the main thread has not received yet are lost when it is
        // terminated: its calls' start must have arrived first.
        await until(() => step.steps.every((call) => results[call.tag] !== undefined));
        await worker.terminate();
        await exited;
    }
}

if (!isMainThread) {
    // Inside a worker: start the calls, report answers to the main thread, and stay alive
    // until terminated.
    const started = {};
    for (const step of steps) {
        const callback = (text) => parentPort.postMessage({ callback: { tag: step.tag, text: shown(text) } });
        try {
            addon[step.fn](...(step.payload === undefined ? [callback] : [payloadOf(step), callback]));
            started[step.tag] = { callbacks: [], returned: 'undefined' };
        } catch (error) {
            started[step.tag] = { callbacks: [], threw: error.message };
        }
    }
    parentPort.postMessage({ started });
    setInterval(() => {}, 1000);
} else {
    for (const step of steps) {
        await run(step);
    }
    process.stdout.write(JSON.stringify({ results, notes }) + '\n');
}
