'use strict';

// A data home as a month of an agent's use leaves it, for benchmarks that measure what a user's
// client gets: an audit log of a million events over the 30 days before now (reads of the sample
// folder over HTTP and stdio, some refused, and the owner's changes among them), and 10,000
// finished requests in the operations file, which the core's first start moves to their history
// as a core of before that history would have left them. Written before the core's first start,
// in the forms the core writes.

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

function finishedRequest(index, at, dataHome) {
    const time = new Date(at).toISOString();
    const file = `notes/private-${index}.md`;
    const status = ['completed', 'declined', 'expired'][index % 3];
    return {
        id: `finished-${index}`,
        status,
        createdAt: time,
        updatedAt: time,
        expiresAt: new Date(at + 600 * 1000).toISOString(),
        decidedAt: time,
        accessProfileId: 'agent',
        accessCredentialId: 'agent-credential',
        actor: 'mcp-client',
        originalInterface: 'mcp',
        targetType: 'root',
        toolName: 'read_file',
        operationId: 'filesystem.read',
        connectorId: null,
        rootId: 'sample',
        resourceId: null,
        requestedPath: file,
        resolvedPath: path.join(dataHome, 'Sample folder', file),
        summary: `Read file: "${file}" in Sample folder`,
        input: { rootId: 'sample', path: file },
        inputFingerprint: `sha256:${crypto.createHash('sha256').update(file).digest('hex')}`,
        result: status === 'completed' ? { content: [{ type: 'text', text: `Note ${index}` }] } :
            null,
        error: null,
    };
}

// Writes the month into `dataHome` (made if need be, private); what it holds.
function seedMonthOfUse(dataHome, now = Date.now()) {
    fs.mkdirSync(dataHome, { recursive: true, mode: 0o700 });
    const start = now - monthMilliseconds;
    const descriptor = fs.openSync(path.join(dataHome, 'audit.jsonl'), 'wx', 0o600);
    try {
        let batch = [];
        for (let index = 0; index < auditEvents; index += 1) {
            batch.push(JSON.stringify(
                auditEvent(index, start + Math.floor(index * monthMilliseconds / auditEvents),
                           dataHome)));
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
    const approvals = Array.from({ length: finishedRequests }, (_, index) => finishedRequest(
        index, start + Math.floor(index * monthMilliseconds / finishedRequests), dataHome));
    fs.writeFileSync(path.join(dataHome, 'operations.json'),
                     JSON.stringify({ format: 1, approvals }), { mode: 0o600, flag: 'wx' });
    fs.writeFileSync(path.join(dataHome, 'config.json'), JSON.stringify({ format: 1 }),
                     { mode: 0o600, flag: 'wx' });
    return { auditEvents, finishedRequests };
}

module.exports = { seedMonthOfUse };
