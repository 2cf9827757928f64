'use strict';

// The proxied tools' provider: the owner's MCP servers, local programs or loopback servers.
// Every call of a proxied tool, whatever way it came in, runs here, on the profile's copy of the
// server in the core's pool (see ServerPool.js), shared by its sessions and commands.

const { secretReference } = require('../../catalogue/ConnectorRecords');
const { serverIdentity, withdrawChangedTool } = require('../../catalogue/McpTools');
const { secretDigestOf } = require('./ServerPool');
const { grantedConnectors, mcpOfferedTools } = require('../ToolRegistry');

// What a copy of the connector's server runs or reaches: a change of it ends the copies.
function serverIdentityOf(connector) {
    return serverIdentity(connector.mcp.connection) +
        (connector.mcp.localLaunchReview?.approvedFingerprint ?? '');
}

class ProxiedServerProvider {
    // secrets: the connector secrets; store: the state (a changed tool is recorded there);
    // serverPool: the core's servers.
    constructor({ secrets, store, serverPool }) {
        this.secrets = secrets;
        this.store = store;
        this.pool = serverPool;
        this.targets = new WeakMap();
    }

    // The server's MCP result of `tool` with `args`, for the profile `profileId`.
    //   connector: {id, identity, connection, hasSecret, fingerprint} as the decision found it
    //   signal: withdraws the call ("notifications/cancelled" to the server)
    //   limit: milliseconds the server may take to start and answer
    //   beforeCall(): asked once the server is up and just before the tool is called; throws to
    //     stop the call there
    // A tool found changed (core_mcp_tool_changed, with the server's `currentDefinition`) is for
    // the caller to withdraw (withdrawChanged()) once its call has ended.
    run({ profileId, connector, tool, arguments: args, signal, limit, beforeCall }) {
        return this.pool.call({
            target: this.targetOf(connector, profileId),
            tool,
            arguments: args,
            limit,
            signal,
            beforeCall,
        });
    }

    // The pool's target of the connector's server for the profile. A decision, and with it its
    // connector, is kept per version of the configuration, so the calls under one version share
    // one target (and what the pool works out of it), as long as the token is the same.
    targetOf(connector, profileId) {
        const token = this.tokenOf(connector.id, connector.hasSecret);
        const kept = this.targets.get(connector);
        if (kept !== undefined && kept.profileId === profileId && kept.token === token) {
            return kept;
        }
        const target = { ...connector, connectorId: connector.id, profileId, token };
        this.targets.set(connector, target);
        return target;
    }

    // The token the connector's server is reached with, if it has one.
    tokenOf(connectorId, hasSecret) {
        return hasSecret ? this.secrets.get(secretReference(connectorId, 'token')) : undefined;
    }

    // The server changed a tool the owner reviewed: the catalogue takes the new definition, so
    // the tool leaves every session's listing (each is told "notifications/tools/list_changed"
    // by the configuration's change) and the owner's card shows it as changed since review.
    withdrawChanged(connector, tool, definition) {
        if (definition === undefined) {
            return;
        }
        try {
            this.store.transaction((transaction) => withdrawChangedTool(
                transaction, connector.id, tool, connector.fingerprint, definition));
        } catch {
            // The call is refused either way; the next discovery records the change.
        }
    }

    // A caller's servers are the pool's: its calls still running were withdrawn with it.
    close() {}

    // The configuration changed: the copies of servers whose connector changed (what it launches
    // or reaches, or its token) or went, or that their profile may no longer use, end. Called
    // once the calls the change stopped have told their servers so.
    sweep() {
        try {
            this.store.view((config) => this.pool.sweep(
                ({ connectorId, profileId, identity, secretDigest }) => {
                    const profile = config.accessProfiles.find((entry) => entry.id === profileId);
                    const connector = profile &&
                        grantedConnectors(config, profile).find((entry) => entry.id === connectorId);
                    return connector !== undefined && connector.mcp !== undefined &&
                        mcpOfferedTools(connector).length > 0 &&
                        serverIdentityOf(connector) === identity &&
                        secretDigestOf(this.tokenOf(connector.id, connector.hasSecret)) ===
                            secretDigest;
                }));
        } catch {
            // Unreadable now: the next call compares what it runs with the configuration.
        }
    }
}

module.exports = { ProxiedServerProvider };
