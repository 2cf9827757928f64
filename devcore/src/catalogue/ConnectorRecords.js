'use strict';

// What a connector record holds that both the owner's methods and the agent path read or
// change: the name an agent calls its tools by, where its secrets are kept, the operations it
// offers (as the permission rows show them), and its revision.

// Joins a connector's id and one of its tools' names into the name an agent calls.
const toolNameSeparator = '__';

function secretReference(connectorId, slot) {
    return `connector:${connectorId}:${slot}`;
}

function catalogEntries(operations, allowed) {
    return operations.map(
        (operation) => ({
            ...operation,
            connectorAllowed: allowed === undefined || allowed.includes(operation.id),
        }));
}

function definitionOf(entry) {
    return {
        id: entry.id,
        description: entry.description,
        capability: entry.capability,
        category: entry.category,
        sensitivity: entry.sensitivity,
    };
}

// Replaces the operations a connector offers; `allowed` (ids) defaults to all of them.
function setOperations(connector, operations, allowed) {
    connector.operationCatalog = catalogEntries(operations, allowed);
    connector.operations = connector.operationCatalog.map(definitionOf);
    connector.allowedOperations =
        connector.operationCatalog.filter((entry) => entry.connectorAllowed)
            .map((entry) => entry.id);
}

function touchConnector(connector, transaction) {
    if (transaction.createdConnectors?.has(connector)) {
        return connector;
    }
    connector.updatedAt = transaction.revisionAfter(connector.updatedAt);
    return connector;
}

module.exports = {
    toolNameSeparator,
    secretReference,
    setOperations,
    touchConnector,
};
