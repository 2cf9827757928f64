'use strict';

// What the benchmarks over streamable HTTP share: a free loopback port, SDK clients over HTTP
// (with the SDK's own fetch, or with one of ours over a node:http agent), a bare JSON-RPC client
// without the SDK, and the reference filesystem server behind a stdio-to-HTTP gateway.
//
// Every request goes to 127.0.0.1.

const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { setMaxListeners } = require('node:events');
const { Readable } = require('node:stream');
const { spawn } = require('node:child_process');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } =
    require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const accept = 'application/json, text/event-stream';
// Backstops only: a request of the bare client, and the reference server's start, each take
// milliseconds.
const requestLimitMilliseconds = 60000;
const startLimitMilliseconds = 30000;
// The revision the bare client asks for; the SDK's clients negotiate their own.
const protocolVersion = '2025-06-18';

// A port nothing listens on now (the system's choice, given back at once).
function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.once('error', reject);
        server.listen({ host: '127.0.0.1', port: 0 }, () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

// A fetch for the SDK's HTTP transport over `agent`, whose socket limit then bounds the
// connections (and so the requests at a time) of every client given it. Node's own fetch opens a
// connection per request in flight, with no limit, and shares its connections between every
// client of an origin whatever token they carry; the core serves a credential at most 16 of
// either, and a connection one credential only. Event streams are handed on as they arrive;
// other answers are read whole first.
function agentFetch(agent) {
    return (url, init = {}) => new Promise((resolve, reject) => {
        const { signal } = init;
        if (signal) {
            // Every call in flight, queued for a socket or not, waits on the transport's one
            // signal.
            setMaxListeners(0, signal);
        }
        const headers = {};
        new Headers(init.headers).forEach((value, name) => {
            headers[name] = value;
        });
        const request = http.request(
            url, { method: init.method ?? 'GET', headers, agent, signal }, (response) => {
                const answerHeaders = new Headers();
                for (const [name, value] of Object.entries(response.headers)) {
                    answerHeaders.set(name, Array.isArray(value) ? value.join(', ') : value);
                }
                const status = response.statusCode;
                const type = String(response.headers['content-type'] ?? '');
                if (type.startsWith('text/event-stream')) {
                    resolve(new Response(
                        Readable.toWeb(response), { status, headers: answerHeaders }));
                    return;
                }
                const parts = [];
                response.on('data', (part) => parts.push(part));
                response.on('error', reject);
                response.on('end', () => {
                    const empty = status === 202 || status === 204 || status === 304;
                    resolve(new Response(empty ? null : Buffer.concat(parts),
                                         { status, headers: answerHeaders }));
                });
            });
        request.on('error', reject);
        request.end(init.body);
    });
}

// A keep-alive agent of at most `sockets` connections. A connection idle for 4 s is let go: the
// servers close theirs after 5 s, and a request sent on one as it closes would be lost.
function keptAliveAgent(sockets) {
    return new http.Agent({ keepAlive: true, maxSockets: sockets, timeout: 4000 });
}

// An SDK client over streamable HTTP presenting `token` (none for a server that takes none);
// `fetch` as the SDK's transport takes it, its own by default.
async function connectHttp(url, token, { fetch } = {}) {
    const client = new Client({ name: 'bench-agent', version: '1.0.0' });
    const headers = token === undefined ? {} : { Authorization: `Bearer ${token}` };
    await client.connect(new StreamableHTTPClientTransport(
        new URL(url), { fetch, requestInit: { headers } }));
    return client;
}

// Ends the session of an SDK client over HTTP (a DELETE, so that the server lets it go at once
// rather than when idle), then the client.
async function endHttp(client) {
    await client.transport.terminateSession();
    await client.close();
}

// An MCP session without the SDK: each message one POST on one kept-alive node:http connection,
// each answer read whole and parsed. What the endpoint takes, apart from what an SDK client adds.
class BareHttpSession {
    constructor(url, token) {
        this.url = url;
        this.agent = keptAliveAgent(1);
        this.headers = {
            Authorization: `Bearer ${token}`, Accept: accept, 'Content-Type': 'application/json',
        };
        this.nextId = 1;
    }

    async open() {
        const opened = await this.post({
            jsonrpc: '2.0', id: this.nextId++, method: 'initialize',
            params: {
                protocolVersion, capabilities: {}, clientInfo: { name: 'bench-bare', version: '1' },
            },
        });
        this.headers = {
            ...this.headers,
            'Mcp-Session-Id': opened.headers['mcp-session-id'],
            'MCP-Protocol-Version': protocolVersion,
        };
        await this.post({ jsonrpc: '2.0', method: 'notifications/initialized' });
    }

    // The answer to a request of `method`; throws an error answer's message.
    async request(method, params) {
        const { body } = await this.post(
            { jsonrpc: '2.0', id: this.nextId++, method, ...(params && { params }) });
        const answer = JSON.parse(body);
        if (answer.error || answer.result?.isError) {
            throw new Error(answer.error?.message ?? answer.result.content[0].text);
        }
        return answer.result;
    }

    post(message) {
        return new Promise((resolve, reject) => {
            const sent = http.request(
                this.url,
                {
                    method: 'POST',
                    headers: this.headers,
                    agent: this.agent,
                    signal: AbortSignal.timeout(requestLimitMilliseconds),
                },
                (response) => {
                    let body = '';
                    response.setEncoding('utf8');
                    response.on('data', (part) => (body += part));
                    response.on('error', reject);
                    response.on('end', () => {
                        if (response.statusCode >= 300) {
                            reject(new Error(`HTTP ${response.statusCode}: ${body}`));
                        } else {
                            resolve({ headers: response.headers, body });
                        }
                    });
                });
            sent.on('error', reject);
            sent.end(JSON.stringify(message));
        });
    }

    async close() {
        await new Promise((resolve, reject) => {
            const sent = http.request(
                this.url,
                {
                    method: 'DELETE',
                    headers: this.headers,
                    agent: this.agent,
                    signal: AbortSignal.timeout(requestLimitMilliseconds),
                },
                (response) => response.resume().on('end', resolve));
            sent.on('error', reject);
            sent.end();
        });
        this.agent.destroy();
    }
}

// Whether something listens at 127.0.0.1:`port` now.
function accepting(port) {
    return new Promise((resolve) => {
        const socket = net.connect({ host: '127.0.0.1', port }, () => {
            socket.destroy();
            resolve(true);
        });
        socket.on('error', () => resolve(false));
    });
}

// The reference filesystem server, allowed `folder`, behind a stdio-to-streamable-HTTP gateway
// from the npm registry (supergateway, stateful: a server process per session), as a host that
// wants a stdio server over HTTP runs it: {url, stop()}.
async function serveReferenceThroughGateway(folder, environment) {
    const port = await freePort();
    const quoted = (text) => `'${text.replace(/'/g, "'\\''")}'`;
    const server = require.resolve('@modelcontextprotocol/server-filesystem/dist/index.js');
    const gateway = path.join(
        path.dirname(require.resolve('supergateway/package.json')), 'dist', 'index.js');
    const child = spawn(process.execPath, [
        gateway, '--stdio', [process.execPath, server, folder].map(quoted).join(' '),
        '--outputTransport', 'streamableHttp', '--stateful', '--port', String(port),
        '--logLevel', 'none',
    ], { env: environment, stdio: ['ignore', 'ignore', 'ignore'], detached: true });
    let exited = false;
    child.once('exit', () => (exited = true));
    // The gateway and the servers it started, as one process group.
    const stop = () => new Promise((resolve) => {
        if (exited) {
            resolve();
            return;
        }
        child.once('exit', resolve);
        try {
            process.kill(-child.pid, 'SIGTERM');
        } catch {
            resolve();
        }
        setTimeout(() => {
            try {
                process.kill(-child.pid, 'SIGKILL');
            } catch {
                // ended
            }
        }, 5000).unref();
    });
    const started = performance.now();
    while (!(await accepting(port))) {
        if (exited || performance.now() - started > startLimitMilliseconds) {
            await stop();
            throw new Error('the gateway in front of the reference server did not start');
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return { url: `http://127.0.0.1:${port}/mcp`, stop };
}

module.exports = {
    BareHttpSession,
    agentFetch,
    connectHttp,
    endHttp,
    freePort,
    keptAliveAgent,
    serveReferenceThroughGateway,
};
