'use strict';

// What the suites of the local HTTP services do as an agent host would: a bare POST, and an SDK
// client that reads the sample folder's welcome note over streamable HTTP with a token.

const assert = require('node:assert/strict');
const http = require('node:http');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } =
    require('@modelcontextprotocol/sdk/client/streamableHttp.js');

// A bare POST; resolves with the status, or with the error's code when nothing answers.
function post(url) {
    return new Promise((resolve) => {
        const sent = http.request(url, { method: 'POST', agent: false }, (response) => {
            response.resume();
            response.on('end', () => resolve(response.statusCode));
        });
        sent.on('error', (error) => resolve(error.code));
        sent.end('{}');
    });
}

async function readOverHttp(t, url, token) {
    const client = new Client({ name: 'http-agent', version: '1.0.0' });
    const transport = new StreamableHTTPClientTransport(
        new URL(url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
    await client.connect(transport);
    t.after(() => client.close());
    const read = await client.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
    assert.match(read.content[0].text, /^# Welcome to Quorvel/);
    // The agent host ends its session as it leaves.
    await transport.terminateSession();
    await client.close();
}

module.exports = { post, readOverHttp };
