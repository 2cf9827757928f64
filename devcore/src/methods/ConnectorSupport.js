'use strict';

// What the connector methods share: new connector records, the secret flags, and the readers
// of the parameters several kinds take alike. What the agent path reads of a record too (the
// names of its tools and secrets, its operations, its revision) is in
// catalogue/ConnectorRecords.js.

const crypto = require('../LazyCrypto');
const { CoreError, invalidParams } = require('../CoreError');
const { findConnector, removeValue } = require('../Entities');
const { ownValue, setOwn } = require('../OwnKeys');
const { Params } = require('../Params');
const { quotedName } = require('../QuotedName');
const {
    secretReference,
    setOperations,
    toolNameSeparator,
} = require('../catalogue/ConnectorRecords');

const connectorIdentifier = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$/;
const displayCategories = ['online', 'localApps', 'folders'];
// Tokens, passwords and keys are taken as sent (a space may belong to a password), bounded.
const secretMaximumCharacters = 65536;
const controlCharacters = /\p{Cc}/u;

function conflict(message) {
    return new CoreError('core_revision_conflict', message);
}

function newConnector(kind, id, name, transaction) {
    // An id holding the separator would make "<id>__<tool>" name another connector's tool too.
    if (id.includes(toolNameSeparator)) {
        throw invalidParams(
            `"connectorId" must not hold "${toolNameSeparator}": agents call a connector's ` +
            `tools as "<connector id>${toolNameSeparator}<tool>".`);
    }
    const connector = {
        id,
        name,
        runtime: kind.runtime,
        manifestId: kind.manifestId,
        auth: { type: kind.authType },
        operationPresetId: 'default',
        allowedOperations: [],
        constraints: {},
        requiresSecret: kind.requiresSecret,
        hasSecret: false,
        operations: [],
        operationCatalog: [],
        createdAt: transaction.nowIso,
        updatedAt: transaction.nowIso,
    };
    setOperations(connector, kind.operations);
    transaction.createdConnectors = new Set([...(transaction.createdConnectors ?? []), connector]);
    return connector;
}

// The stored secrets of a connector, by slot: config.connectorSecrets[id] = {slot: true}.
function secretSlots(transaction, connectorId) {
    return ownValue(transaction.config.connectorSecrets, connectorId) ?? {};
}

// Stores or deletes (value undefined) one secret of a connector when the transaction commits.
function stageSecret(context, transaction, connectorId, slot, value) {
    const slots = {...secretSlots(transaction, connectorId) };
    if (value === undefined) {
        delete slots[slot];
    } else {
        setOwn(slots, slot, true);
    }
    if (Object.keys(slots).length === 0) {
        delete transaction.config.connectorSecrets[connectorId];
    } else {
        setOwn(transaction.config.connectorSecrets, connectorId, slots);
    }
    context.secrets.stage(transaction, { [secretReference(connectorId, slot)]: value });
}

function hasSecretSlot(transaction, connectorId, slot) {
    return ownValue(secretSlots(transaction, connectorId), slot) === true;
}

function checkConnectorId(id) {
    if (!connectorIdentifier.test(id)) {
        throw invalidParams(
            '"connectorId" must be 1 to 128 letters, digits, ".", "_", ":" or "-", starting with a letter or digit.');
    }
    return id;
}

// A new connector's id: the one the app chose, else one made here.
function newConnectorId(params, prefix) {
    const id = params.optionalIdentifier('connectorId');
    return id === undefined ? `${prefix}-${crypto.randomUUID()}` : checkConnectorId(id);
}

// The connector a configure method changes (undefined when it makes a new one). An existing id
// must name a connector of the same kind.
function existingOfKind(transaction, id, kind) {
    const connector = transaction.config.connectors.find((entry) => entry.id === id);
    if (connector && connector.manifestId !== kind.manifestId) {
        throw new CoreError(
            'core_connector_kind_mismatch',
            `The connector ${quotedName(id)} is not a ${kind.name} connector.`);
    }
    return connector;
}

function findConnectorOfKind(transaction, id, kinds) {
    const connector = findConnector(transaction, id);
    if (!kinds.some((kind) => kind.manifestId === connector.manifestId)) {
        throw new CoreError(
            'core_connector_kind_mismatch',
            `The connector ${quotedName(id)} is not a ${
                kinds.map((kind) => kind.name).join(' or ')} connector.`);
    }
    return connector;
}

// The revision the caller last saw; a different current one is a conflict and nothing changes.
// The owner reads the message: it says what happened, not which parameter was out of date.
function checkRevision(connector, expected) {
    if (expected !== undefined && expected !== connector.updatedAt) {
        throw conflict('This connection changed since you opened it. Reload it and try again.');
    }
}

// A secret parameter: a text taken exactly as sent. Messages name the key, never the value.
function secretText(params, key) {
    const value = params.raw(key);
    if (value === undefined || value === null) {
        return undefined;
    }
    if (typeof value !== 'string' || value.length === 0) {
        throw invalidParams(`"${params.label(key)}" must be a non-empty text.`);
    }
    if (value.length > secretMaximumCharacters) {
        throw invalidParams(`"${params.label(key)}" is too long.`);
    }
    return value;
}

// A single-line secret (a token or a password): no control characters.
function secretLine(params, key) {
    const value = secretText(params, key);
    if (value !== undefined && controlCharacters.test(value)) {
        throw invalidParams(`"${params.label(key)}" must not hold control characters.`);
    }
    return value;
}

// "displayCategory": a text or null; absent keeps the stored category.
function readDisplayCategory(params) {
    if (!params.has('displayCategory')) {
        params.raw('displayCategory');
        return { present: false };
    }
    const value = params.raw('displayCategory');
    if (value === null) {
        return { present: true, value: undefined };
    }
    if (typeof value !== 'string' || !displayCategories.includes(value)) {
        throw invalidParams('"displayCategory" must be "online", "localApps", "folders" or null.');
    }
    return { present: true, value };
}

function applyDisplayCategory(connector, category) {
    if (!category.present) {
        return;
    }
    if (category.value === undefined) {
        delete connector.displayCategory;
    } else {
        connector.displayCategory = category.value;
    }
}

// A list of objects read one by one through nested readers.
function objectList(params, key, { max = 1000 } = {}, read) {
    const value = params.raw(key);
    if (!Array.isArray(value) || value.length > max) {
        throw invalidParams(`"${params.label(key)}" must be a list of at most ${max} objects.`);
    }
    return value.map((element, index) => {
        if (element === null || typeof element !== 'object' || Array.isArray(element)) {
            throw invalidParams(`"${params.label(key)}[${index}]" must be a JSON object.`);
        }
        const inner = new Params(element);
        inner.prefix = `${params.label(key)}[${index}].`;
        const result = read(inner);
        inner.finish();
        return result;
    });
}

// Removes a connector and everything that names it.
function removeConnector(context, transaction, connector) {
    const { config } = transaction;
    config.connectors = config.connectors.filter((entry) => entry.id !== connector.id);
    for (const profile of config.accessProfiles) {
        const before = JSON.stringify(profile);
        removeValue(profile.connectorIds, connector.id);
        removeValue(profile.deniedConnectorIds, connector.id);
        profile.connectorOperationPolicies = profile.connectorOperationPolicies.filter(
            (policy) => policy.connectorId !== connector.id);
        profile.connectorPolicyDrafts =
            profile.connectorPolicyDrafts.filter((policy) => policy.connectorId !== connector.id);
        if (Array.isArray(profile.configurationMode.localServerConnectorIds)) {
            removeValue(profile.configurationMode.localServerConnectorIds, connector.id);
        }
        if (JSON.stringify(profile) !== before) {
            profile.updatedAt = transaction.nowIso;
        }
    }
    for (const slot of Object.keys(secretSlots(transaction, connector.id))) {
        stageSecret(context, transaction, connector.id, slot, undefined);
    }
    if (connector.logoId) {
        context.logos.discardAfter(transaction, connector.logoId);
    }
}

module.exports = {
    conflict,
    newConnector,
    stageSecret,
    hasSecretSlot,
    checkConnectorId,
    newConnectorId,
    existingOfKind,
    findConnectorOfKind,
    checkRevision,
    secretText,
    secretLine,
    readDisplayCategory,
    applyDisplayCategory,
    objectList,
    removeConnector,
};
