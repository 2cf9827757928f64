'use strict';

// Searching an audit log of a million lines as the audit page does: "audit.recent" with a query,
// page after page from the newest event to the oldest, measured in the same run against
//   - a bare line scan of the same file: each line read as text and looked at without regard to
//     case, nothing parsed (goal: a whole-log search at most 1x);
//   - the bytes only: the same chunks read and their line feeds counted, the floor of any scan
//     (goal: at most 10x);
// and, on their own:
//   - the first page of a search that finds a tool among the refusals (goal: under one 16 ms
//     frame per call with a hit in the newest chunks, however long the log);
//   - the newest page without a text (the live refresh; goal: under 16 ms);
//   - memory: what a whole-log search holds at most beyond the process at rest (goal: bounded by
//     a few chunks, far below the log's size).
//
//     node bench/bench_audit_search.js [bundle] [lines]   (the bundle is not used: the core's
//                                                         search runs in this process)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { searchAuditLog } = require('../devcore/src/store/AuditSearch');
const { writeJsonLines } = require('./support/SeededHome');

const lineCount = Number(process.argv[3] ?? 1000000);
const chunkBytes = 1024 * 1024;
const rounds = 3;

function writeLog(file) {
    writeJsonLines(file, lineCount, (index) => {
        const allowed = index % 50 === 0;
        return {
            eventId: `event-${index}`,
            timestamp: new Date(Date.UTC(2026, 0, 1) + index * 1000).toISOString(),
            actor: 'mcp-client',
            interface: index % 3 === 0 ? 'cli' : 'mcp',
            action: 'tools/call',
            allowedOrDenied: allowed ? 'allowed' : 'denied',
            connectorId: 'local',
            operationId: allowed ? `mcp.tools.tool_${index % 400}` : 'mcp.tools.delete_all',
            accessProfileId: index % 2 === 0 ? 'agent' : 'helper',
            accessCredentialId: 'agent-credential',
            requestedPath: `/srv/projects/notes-${index % 997}.md`,
            denialReason: allowed ? undefined : 'core_rate_limited',
            metadata: { code: allowed ? undefined : 'core_rate_limited', attempt: index },
        };
    });
}

// The bare line scan: each line as text, lower-cased and looked at.
function lineScan(file, word) {
    const descriptor = fs.openSync(file, 'r');
    let found = 0;
    try {
        const buffer = Buffer.allocUnsafe(chunkBytes);
        let carried = '';
        for (let position = 0;;) {
            const got = fs.readSync(descriptor, buffer, 0, chunkBytes, position);
            if (got === 0) {
                break;
            }
            position += got;
            const lines = (carried + buffer.toString('utf8', 0, got)).split('\n');
            carried = lines.pop();
            for (const line of lines) {
                if (line.toLowerCase().includes(word)) {
                    found += 1;
                }
            }
        }
    } finally {
        fs.closeSync(descriptor);
    }
    return found;
}

// The floor: every line of the file found, newest chunk first, nothing decoded.
function bareScan(file) {
    const descriptor = fs.openSync(file, 'r');
    let lines = 0;
    try {
        const buffer = Buffer.allocUnsafe(chunkBytes);
        for (let end = fs.fstatSync(descriptor).size; end > 0; end -= chunkBytes) {
            const start = Math.max(0, end - chunkBytes);
            const got = fs.readSync(descriptor, buffer, 0, end - start, start);
            for (let at = buffer.indexOf(10); at >= 0 && at < got; at = buffer.indexOf(10, at + 1)) {
                lines += 1;
            }
        }
    } finally {
        fs.closeSync(descriptor);
    }
    return lines;
}

// Every page of a query, as the app asks for them.
function wholeSearch(file, query) {
    let before;
    let calls = 0;
    let found = 0;
    let slowest = 0;
    let peak = 0;
    do {
        const started = process.hrtime.bigint();
        const page = searchAuditLog(file, { limit: 250, before, ...query });
        slowest = Math.max(slowest, Number(process.hrtime.bigint() - started) / 1e6);
        peak = Math.max(peak, process.memoryUsage().rss);
        found += page.events.length;
        before = page.next ?? undefined;
        calls += 1;
    } while (before !== undefined);
    return { calls, found, slowest, peak };
}

function timed(work) {
    const started = process.hrtime.bigint();
    const result = work();
    return { milliseconds: Number(process.hrtime.bigint() - started) / 1e6, result };
}

function median(values) {
    const sorted = [...values].sort((left, right) => left - right);
    return sorted[Math.floor(sorted.length / 2)];
}

function main() {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bench-audit-'));
    try {
        const file = path.join(home, 'audit.jsonl');
        writeLog(file);
        const size = fs.statSync(file).size;
        console.log(`audit log: ${lineCount} lines, ${(size / 1048576).toFixed(1)} MiB`);

        // Memory first, before the baselines have grown the heap.
        const rest = process.memoryUsage().rss;
        const peak = wholeSearch(file, { text: 'no such tool' }).peak;
        const bare = [];
        const lines = [];
        const missing = [];
        let missed;
        for (let round = 0; round < rounds; round += 1) {
            bare.push(timed(() => bareScan(file)).milliseconds);
            lines.push(timed(() => lineScan(file, 'no such tool')).milliseconds);
            const run = timed(() => wholeSearch(file, { text: 'no such tool' }));
            missing.push(run.milliseconds);
            missed = run.result;
        }
        const bareMs = median(bare);
        const lineMs = median(lines);
        const missMs = median(missing);
        console.log(`line feeds counted, median of ${rounds}: ${bareMs.toFixed(1)} ms`);
        console.log(`bare line scan, median of ${rounds}: ${lineMs.toFixed(1)} ms`);
        console.log(`search finding nothing, median of ${rounds}: ${missMs.toFixed(1)} ms in ${
            missed.calls} calls (slowest call ${missed.slowest.toFixed(1)} ms), ${missed.found} found`);
        console.log(`whole-log search against the bare line scan ratio ${
            (missMs / lineMs).toFixed(2)} (goal: at most 1)`);
        console.log(`whole-log search against the line feeds counted ratio ${
            (missMs / bareMs).toFixed(2)} (goal: at most 10)`);

        const firstPages = [];
        const newest = [];
        const allowed = [];
        for (let round = 0; round < 20; round += 1) {
            firstPages.push(timed(() => searchAuditLog(
                file, { limit: 250, text: 'tool_7' })).milliseconds);
            newest.push(timed(() => searchAuditLog(file, { limit: 250 })).milliseconds);
            allowed.push(timed(() => searchAuditLog(
                file, { limit: 250, decision: 'allowed', profileId: 'agent' })).milliseconds);
        }
        const frame = 16;
        for (const [name, values] of [['first page of a tool search', firstPages],
                                      ['newest page', newest],
                                      ['first page, allowed calls of one profile', allowed]]) {
            const value = median(values);
            console.log(`${name}, median of ${values.length}: ${value.toFixed(2)} ms; frame share ${
                (value / frame).toFixed(2)} (goal: under 1)`);
        }
        console.log(`memory beyond rest during whole-log searches: ${
            ((peak - rest) / 1048576).toFixed(1)} MiB for a ${(size / 1048576).toFixed(0)} MiB log; share ${
            ((peak - rest) / size).toFixed(3)} (goal: under 0.1)`);
    } finally {
        fs.rmSync(home, { recursive: true, force: true });
    }
}

main();
