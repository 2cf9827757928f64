'use strict';

// Data homes for benchmarks, written before a core's first start in the forms the core writes:
// files of many JSON lines, finished requests, and a data home as a month of an agent's use
// leaves it (seedMonthOfUse()), for benchmarks that measure what a user's client gets.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const auditEvents = 1000000;
const finishedRequests = 10000;
const dayMilliseconds = 24 * 3600 * 1000;
const monthMilliseconds = 30 * dayMilliseconds;

function auditEvent(index, at, dataHome) {
    const timestamp = new Date(at).toISOString();
    if (index % 5000 === 0) {
        return {
            eventId: crypto.randomUUID(), timestamp, actor: 'owner', interface: 'desktop',
            action: 'profile.setRootOperationPolicy', allowedOrDenied: 'allowed',
            rootId: 'sample', accessProfileId: 'agent',
        };
    }
    const refused = index % 40 === 0;
    const file = `notes/day-${Math.floor(index / 33000)}/note-${index % 500}.md`;
    return {
        actor: 'mcp-client', interface: 'mcp', accessProfileId: 'agent',
        accessCredentialId: 'agent-credential', eventId: crypto.randomUUID(), timestamp,
        action: 'tools/call',
        metadata: {
            tool: 'read_file', transport: index % 3 === 0 ? 'stdio' : 'http',
            ...(refused && { code: 'core_path_outside_root' }),
        },
        operationId: 'filesystem.read', rootId: 'sample', requestedPath: file,
        ...(!refused && { resolvedPath: path.join(dataHome, 'Sample folder', file) }),
        allowedOrDenied: refused ? 'denied' : 'allowed',
        ...(refused && { denialReason: 'core_path_outside_root' }),
    };
}

// A finished read of the sample folder (at `folder`) by `profile`, as a core stores it, made at
// `at` (milliseconds since the epoch): completed, declined or expired by turns.
function finishedRequest(index, at, {
    profile = 'agent', actor = 'mcp-client', originalInterface = 'mcp',
    folder = '/home/owner/Sample folder',
} = {}) {
    const time = new Date(at).toISOString();
    const file = `notes/file-${index}.md`;
    return {
        id: `finished-${index}`,
        status: index % 3 === 0 ? 'completed' : index % 3 === 1 ? 'declined' : 'expired',
        createdAt: time,
        updatedAt: time,
        expiresAt: time,
        decidedAt: time,
        accessProfileId: profile,
        accessCredentialId: `${profile}-credential`,
        actor,
        originalInterface,
        targetType: 'root',
        toolName: 'read_file',
        operationId: 'filesystem.read',
        connectorId: null,
        rootId: 'sample',
        resourceId: null,
        requestedPath: file,
        resolvedPath: `${folder}/${file}`,
        summary: `Read file: "${file}" in Sample folder`,
        input: { rootId: 'sample', path: file },
        inputFingerprint: `sha256:${String(index).padStart(64, '0')}`,
        result: index % 3 === 0 ? { content: [{ type: 'text', text: `Note ${index}` }] } : null,
        error: null,
    };
}

// Writes `count` lines to `file` (made private; `flag` as fs.openSync takes it), the JSON of
// `valueOf(index)` each, in batches.
function writeJsonLines(file, count, valueOf, { flag = 'w' } = {}) {
    const descriptor = fs.openSync(file, flag, 0o600);
    try {
        let batch = [];
        for (let index = 0; index < count; index += 1) {
            batch.push(JSON.stringify(valueOf(index)));
            if (batch.length === 10000) {
                fs.writeSync(descriptor, `${batch.join('\n')}\n`);
                batch = [];
            }
        }
        if (batch.length > 0) {
            fs.writeSync(descriptor, `${batch.join('\n')}\n`);
        }
    } finally {
        fs.closeSync(descriptor);
    }
}

// A data home as a month of an agent's use leaves it: an audit log of a million events over the
// 30 days before `now` (reads of the sample folder over HTTP and stdio, some refused, and the
// owner's changes among them), and 10,000 finished requests in the operations file, which the
// core's first start moves to their history as a core of before that history would have left
// them. Written into `dataHome` (made if need be, private); what it holds.
function seedMonthOfUse(dataHome, now = Date.now()) {
    fs.mkdirSync(dataHome, { recursive: true, mode: 0o700 });
    const start = now - monthMilliseconds;
    writeJsonLines(path.join(dataHome, 'audit.jsonl'), auditEvents, (index) => auditEvent(
        index, start + Math.floor(index * monthMilliseconds / auditEvents), dataHome),
                   { flag: 'wx' });
    const folder = path.join(dataHome, 'Sample folder');
    const approvals = Array.from({ length: finishedRequests }, (_, index) => finishedRequest(
        index, start + Math.floor(index * monthMilliseconds / finishedRequests), { folder }));
    fs.writeFileSync(path.join(dataHome, 'operations.json'),
                     JSON.stringify({ format: 1, approvals }), { mode: 0o600, flag: 'wx' });
    fs.writeFileSync(path.join(dataHome, 'config.json'), JSON.stringify({ format: 1 }),
                     { mode: 0o600, flag: 'wx' });
    return { auditEvents, finishedRequests };
}

module.exports = { finishedRequest, seedMonthOfUse, writeJsonLines };
