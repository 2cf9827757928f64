'use strict';

// An agent of the tests: an SDK client that talks to the core's MCP server through "mcp.open"
// and "mcp.message", as quorvel-mcp-stdio relays it, under a profile "p" with the sample folder.

const assert = require('node:assert/strict');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');

const { startCore, makeHome } = require('./CoreHarness');

const bridge = { clientKind: 'mcp_stdio' };

class CoreTransport {
    // `clientId`: the bridge's client the session is of; each has a session of its own.
    constructor(core, clientId = 'test-client') {
        this.core = core;
        this.via = { ...bridge, clientId };
    }

    // What the server sends unasked comes as an event for the bridge's client.
    async start() {
        this.core.listen(
            (line) => line.type === 'event' && line.event === 'mcp.messages' &&
                line.payload.client_id === this.via.clientId,
            (line) => {
                for (const message of line.payload.messages) {
                    this.onmessage?.(message);
                }
            });
    }

    async send(message) {
        const response = await this.core.call('mcp.message', { message }, this.via);
        if (!response.ok) {
            this.onerror?.(new Error(`${response.error.code}: ${response.error.message}`));
            return;
        }
        for (const reply of response.result.messages) {
            this.onmessage?.(reply);
        }
    }

    async close() {
        this.onclose?.();
    }
}

async function agentCore(t, options, home = makeHome(t)) {
    const core = await startCore(t, home, options);
    await core.result(
        'setup.readOnly', { profileId: 'p', name: 'Agent', source: { kind: 'sample' } });
    await core.result('setup.enableLocalStdio', {});
    const { token } = await core.result(
        'setup.issueCredential', { id: 'p-credential', name: 'Agent setup', accessProfileId: 'p' });
    return { home, core, token };
}

async function connectAgent(t, core, token, clientId = 'test-client') {
    const opened = await core.call('mcp.open', { token }, { ...bridge, clientId });
    assert.equal(opened.ok, true, JSON.stringify(opened.error));
    const client = new Client({ name: 'test-agent', version: '1.0.0' });
    await client.connect(new CoreTransport(core, clientId));
    t.after(() => client.close());
    return client;
}

// The code of a tool error, or "ok".
function outcomeOf(result) {
    return result.isError ? result.content[0].text.split(':')[0] : 'ok';
}

module.exports = { CoreTransport, agentCore, bridge, connectAgent, outcomeOf };
