'use strict';

// The proxied tools' provider: the owner's MCP servers, local programs or loopback servers,
// reached through McpProxy. Every call of a proxied tool, whatever way it came in, runs here.
//
// Until the servers are shared, each caller (an agent's session, a command) keeps its own
// servers (`holder.proxy`), started at its first call and ended with it (close()).

const { McpProxy } = require('../../McpProxy');
const { secretReference } = require('../../methods/ConnectorSupport');
const { withdrawChangedTool } = require('../../methods/McpMethods');

class ProxiedServerProvider {
    // secrets: the connector secrets; store: the state (a changed tool is recorded there).
    constructor({ secrets, store }) {
        this.secrets = secrets;
        this.store = store;
    }

    // The server's MCP result of `tool` with `args`, for the profile `profileId`.
    //   connector: {id, identity, connection, hasSecret, fingerprint} as the decision found it
    //   signal: withdraws the call ("notifications/cancelled" to the server)
    //   limit: milliseconds the server may take to start and answer
    //   beforeCall(): asked once the server is up and just before the tool is called; throws to
    //     stop the call there
    //   holder: whose servers these are (see above)
    async run({ connector, tool, arguments: args, signal, limit, beforeCall, holder }) {
        holder.proxy ??= new McpProxy();
        const token = connector.hasSecret ?
            this.secrets.get(secretReference(connector.id, 'token')) :
            undefined;
        const target = { ...connector, connectorId: connector.id, token };
        // A tool found changed (core_mcp_tool_changed, with the server's `currentDefinition`)
        // is for the caller to withdraw (withdrawChanged()) once its call has ended.
        return holder.proxy.call(target, tool, args, limit, signal, beforeCall);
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

    close(holder) {
        holder.proxy?.closeAll();
        holder.proxy = undefined;
    }
}

module.exports = { ProxiedServerProvider };
