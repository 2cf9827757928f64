'use strict';

// The MCP endpoint's live sessions, kept in the data home so that a session outlives the core
// that opened it: the broker ends a core a second after its last work and starts another for
// the next request, and a client that was given a session id keeps using it. One small file,
// "mcp-http-sessions.json", written whole (atomically) as a session opens or ends, as its last
// use grows older than a tenth of its idle time, and as the core ends: a record per session,
// {id, credentialId, protocolVersion, lastUsedAt} (the wall clock's milliseconds), nothing of
// what it said. Several cores on one data home each write their own sessions into what the file
// holds (read again just before), so none drops another's; a record is dropped once its session
// has ended, has been idle past its time, or its credential is no longer live, and beyond the
// endpoint's bound of sessions the least recently used go first.

const path = require('node:path');

const { fileSignature, readDataFile, replaceOrRemoveFile } = require('../../store/DataHome');

const fileName = 'mcp-http-sessions.json';
// Far past a record for each of the sessions an endpoint keeps.
const maximumFileBytes = 1024 * 1024;

class HttpSessionRecords {
    // `maximumRecords`: the endpoint's bound of sessions.
    constructor(home, { maximumRecords }) {
        this.file = path.join(home, fileName);
        this.maximumRecords = maximumRecords;
        // The records as last read or written, with the file's signature then.
        this.known = new Map();
        this.signature = undefined;
        this.written = undefined;
    }

    // The records the file holds now (read again only when it changed), by id.
    current() {
        let signature;
        try {
            signature = fileSignature(this.file);
        } catch {
            signature = 'unreadable';
        }
        if (signature === this.signature) {
            return this.known;
        }
        this.signature = signature;
        this.known = new Map();
        if (signature === 'missing') {
            return this.known;
        }
        let record;
        try {
            const text = readDataFile(this.file, 'utf8', { maximumBytes: maximumFileBytes });
            this.written = text;
            record = JSON.parse(text);
        } catch (error) {
            process.stderr.write(
                `quorvel-core: the MCP endpoint's sessions cannot be read (${error.message})\n`);
            return this.known;
        }
        if (!Array.isArray(record?.sessions)) {
            process.stderr.write('quorvel-core: the MCP endpoint\'s sessions are not as the core ' +
                                 'writes them, and are passed over\n');
            return this.known;
        }
        for (const session of record.sessions.slice(0, this.maximumRecords)) {
            if (isRecord(session)) {
                this.known.set(session.id, session);
            }
        }
        return this.known;
    }

    // The record of the session `id`, or undefined.
    find(id) {
        return this.current().get(id);
    }

    // Writes the records `live` (this core's sessions, as they are now) over what the file
    // holds, without those of `ended`; keeps a record of another core only while `keeps(record)`.
    save(live, ended, keeps) {
        const records = new Map();
        for (const [id, record] of this.current()) {
            if (!ended.has(id) && keeps(record)) {
                records.set(id, record);
            }
        }
        for (const record of live) {
            records.set(record.id, record);
        }
        const kept = [...records.values()]
            .sort((a, b) => b.lastUsedAt - a.lastUsedAt)
            .slice(0, this.maximumRecords);
        const text = kept.length === 0 ? undefined : JSON.stringify({ sessions: kept });
        if (!replaceOrRemoveFile(this.file, text, this.written, "the MCP endpoint's sessions")) {
            return;
        }
        this.written = text;
        this.known = new Map(kept.map((record) => [record.id, record]));
        this.signature = fileSignature(this.file);
    }
}

function isRecord(value) {
    return value !== null && typeof value === 'object' &&
        typeof value.id === 'string' && /^[0-9a-f-]{36}$/.test(value.id) &&
        typeof value.credentialId === 'string' && value.credentialId.length <= 200 &&
        typeof value.protocolVersion === 'string' && value.protocolVersion.length <= 40 &&
        Number.isFinite(value.lastUsedAt);
}

module.exports = { HttpSessionRecords, sessionsFileName: fileName };
