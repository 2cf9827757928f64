'use strict';

// What needs a service outside this computer: connection tests, resource discovery and OAuth
// sign-ins of the service connectors, PostgreSQL discovery and MCP sign-in. The development
// core reaches no outside service, so each answers a coded error after checking its parameters;
// nothing pretends to succeed.

const { findConnector } = require('../Entities');
const { kinds } = require('../catalogue/ConnectorCatalog');
const { findConnectorOfKind } = require('./ConnectorSupport');
const { outsideServices } = require('./ConnectorMethods');

function register(registry) {
    const withConnector = [
        ['connector.testFastmail', kinds.fastmail, 'test a Fastmail connection'],
        ['connector.testLinear', kinds.linear, 'test a Linear connection'],
        ['connector.testGmail', kinds.gmail, 'test a Gmail connection'],
        ['connector.testSlack', kinds.slack, 'test a Slack connection'],
        ['connector.discoverPostgres', kinds.postgres, 'read a PostgreSQL database\'s tables'],
        ['connector.connectMcpOAuth', kinds.mcp, 'sign in to an MCP server with OAuth'],
    ];
    for (const [method, kind, what] of withConnector) {
        registry.read(method, (params, transaction) => {
            findConnectorOfKind(transaction, params.identifier('connectorId'), [kind]);
            throw outsideServices(what);
        });
    }

    // The connector is optional: the forms discover and sign in before a connector is saved.
    const optionalConnector = [
        ['connector.discoverFastmailMailboxes', kinds.fastmail, 'list Fastmail mailboxes', false],
        ['connector.discoverGmailLabels', kinds.gmail, 'list Gmail labels', false],
        ['connector.discoverSlackConversations', kinds.slack, 'list Slack conversations', false],
        ['connector.connectGmailOAuth', kinds.gmail, 'sign in to Gmail', true],
        ['connector.connectSlackOAuth', kinds.slack, 'sign in to Slack', true],
    ];
    for (const [method, kind, what, named] of optionalConnector) {
        registry.read(method, (params, transaction) => {
            const id = params.optionalIdentifier('connectorId');
            if (named) {
                params.optionalText('name', { max: 200 });
            }
            if (id !== undefined) {
                findConnectorOfKind(transaction, id, [kind]);
            }
            throw outsideServices(what);
        });
    }

    registry.read('connector.connectDeclarativeOAuth', (params, transaction) => {
        findConnector(transaction, params.identifier('connectorId'));
        throw outsideServices('sign in to a service with OAuth');
    });

    // No sign-in is ever under way here, so there is nothing to cancel.
    registry.read('connector.cancelDeclarativeOAuth', (params, transaction) => {
        findConnector(transaction, params.identifier('connectorId'));
        return null;
    });
}

module.exports = { register };
