'use strict';

// The first rate-limited call after a core starts, in a data home whose rate file holds three
// million charges (about seven weeks of calls at 1.5 a second, as a core before the file was
// kept to its window left it) under a limit of 100 units a minute, against the same call with
// no charges at all, measured in the same run:
//   - an agent's first read through quorvel-mcp-stdio, the broker and a core that starts for it,
//     from the bridge's start to the answer (goal: at most 1.5x);
//   - the rate window's own part of it, a new window's first charge in this process (shown
//     beside it: its baseline is under a millisecond).
// Each round starts from the whole file again, as a core that starts after a month of use meets
// it; the rewrite of the file with what is live comes after the call is answered.
//
//     node bench/bench_rate_file.js [bundle] [charges]   (default: the release build's Full.app)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { RateWindow } = require('../devcore/src/store/RateWindow');
const { writeJsonLines } = require('./support/SeededHome');
const { StdioBench, median, elapsedMs } = require('./support/StdioBench');

const chargeCount = Number(process.argv[3] ?? 3000000);
const rounds = 9;
const windowMilliseconds = 60 * 1000;
const coreRounds = 7;
const keys = ['profile:agent', 'root:agent:sample'];
const budgets = [
    { key: keys[0], limit: { enabled: true, units: 100, windowSeconds: 60 }, name: 'the profile' },
    { key: keys[1], limit: { enabled: true, units: 100, windowSeconds: 60 }, name: 'the folder' },
];

// Charges every two thirds of a second up to `now`, written as a core writes them.
function writeCharges(file, now, count = chargeCount) {
    writeJsonLines(file, count, (index) => ({
        at: now - Math.round((count - index) * 2000 / 3), units: 1, keys,
    }));
}

// The first charge of a new window on `home`: what a core's first rate-limited call reads. The
// file's rewrite with what is live comes once the call is answered, and is waited for here
// (outside the call's time).
async function firstCharge(home, now) {
    const window = new RateWindow(home, {
        clock: () => now,
        withLock: (work) => work(),
        longestWindow: () => windowMilliseconds,
    });
    const started = process.hrtime.bigint();
    const refusal = window.charge(budgets, 1);
    const milliseconds = Number(process.hrtime.bigint() - started) / 1e6;
    if (refusal !== null) {
        throw new Error('the call was refused');
    }
    await new Promise((resolve) => setImmediate(resolve));
    return milliseconds;
}

async function settle(bench) {
    while (bench.cores().length > 0) {
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

// An agent's first read through a core that starts for it, with the rate file `prepare()`
// leaves in the data home.
async function firstRead(bench, token, prepare) {
    await settle(bench);
    prepare();
    let client;
    const milliseconds = await elapsedMs(async () => {
        client = await bench.connectBridge(token);
        const result = await client.callTool(
            { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
        if (result.isError) {
            throw new Error(result.content[0].text);
        }
    });
    await client.close();
    return milliseconds;
}

async function throughCores(source) {
    const bench = new StdioBench(process.argv[2]);
    const results = { full: [], empty: [] };
    await new Promise((resolve, reject) => {
        bench.run(async () => {
            try {
                const token = await bench.setUpAgent();
                await bench.cli('profile.setRateLimit', {
                    profileId: 'agent', rateLimit: budgets[0].limit,
                });
                const file = path.join(bench.place.dataHome, 'rate-usage.jsonl');
                const full = () => {
                    // Charges up to now, so that the window holds what a busy agent's does.
                    writeCharges(source, Date.now());
                    fs.copyFileSync(source, file);
                };
                const empty = () => fs.rmSync(file, { force: true });
                // One of each first, unmeasured: the programs' files come into the page cache.
                await firstRead(bench, token, empty);
                for (let round = 0; round < coreRounds; round += 1) {
                    const order = round % 2 === 0 ? ['full', 'empty'] : ['empty', 'full'];
                    for (const name of order) {
                        results[name].push(
                            await firstRead(bench, token, name === 'full' ? full : empty));
                    }
                }
                await settle(bench);
                resolve();
            } catch (error) {
                reject(error);
                throw error;
            }
        });
    });
    return results;
}

async function main() {
    const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bench-rate-'));
    try {
        const now = Date.parse('2030-01-31T00:00:00.000Z');
        const source = path.join(base, 'charges.jsonl');
        writeCharges(source, now);
        const size = fs.statSync(source).size;
        console.log(`rate file: ${chargeCount} charges, ${(size / 1048576).toFixed(1)} MiB`);
        const full = [];
        const empty = [];
        let peak = 0;
        for (let round = 0; round < rounds; round += 1) {
            const fullHome = fs.mkdtempSync(path.join(base, 'full-'));
            fs.copyFileSync(source, path.join(fullHome, 'rate-usage.jsonl'));
            const emptyHome = fs.mkdtempSync(path.join(base, 'empty-'));
            // Alternated, so that a busy moment of the machine falls on both alike.
            if (round % 2 === 0) {
                full.push(await firstCharge(fullHome, now));
                empty.push(await firstCharge(emptyHome, now));
            } else {
                empty.push(await firstCharge(emptyHome, now));
                full.push(await firstCharge(fullHome, now));
            }
            peak = Math.max(peak, process.memoryUsage().rss);
            const kept = fs.statSync(path.join(fullHome, 'rate-usage.jsonl')).size;
            if (round === 0) {
                console.log(`kept after the first call: ${kept} bytes`);
            }
            fs.rmSync(fullHome, { recursive: true, force: true });
            fs.rmSync(emptyHome, { recursive: true, force: true });
        }
        const fullMs = median(full);
        const emptyMs = median(empty);
        console.log(`first call, ${chargeCount} charges, median of ${rounds}: ${
            fullMs.toFixed(2)} ms`);
        console.log(`first call, no charges, median of ${rounds}: ${emptyMs.toFixed(2)} ms`);
        console.log(`the rate window's first charge against no charges: ${
            (fullMs / emptyMs).toFixed(2)}x`);
        console.log(`process memory at most: ${(peak / 1048576).toFixed(0)} MiB`);

        const cores = await throughCores(source);
        const coreFull = median(cores.full);
        const coreEmpty = median(cores.empty);
        console.log(`first read after a core start, ${chargeCount} charges, median of ${
            coreRounds}: ${coreFull.toFixed(1)} ms`);
        console.log(`first read after a core start, no charges, median of ${coreRounds}: ${
            coreEmpty.toFixed(1)} ms`);
        console.log(`first read after a start against no charges ratio ${
            (coreFull / coreEmpty).toFixed(2)} (goal: at most 1.5)`);
    } finally {
        fs.rmSync(base, { recursive: true, force: true });
    }
}

main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
});
