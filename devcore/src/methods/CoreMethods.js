'use strict';

// The core's own methods: ping, capabilities, the state snapshot, the inbox counts and the
// audit log.

const { searchAuditLog } = require('../store/AuditSearch');
const { CoreError, invalidParams } = require('../CoreError');
const { coreMethodNames } = require('../CoreMethodNames');
const { coreState, inboxCounts } = require('../CoreStateView');
const { isTimeZone } = require('../Recurrence');

const protocolVersion = 2;
const maximumSearchCharacters = 1000;

// The owner's app names its zone with each fetch of the state, and the core's local clock
// becomes it: "today" in the snapshot and a moment written as the owner's clock shows it are the
// owner's, whichever client's environment started the broker (which copies it once). Node
// follows a change of TZ at once. A name this core does not know leaves the zone as it is, so an
// unusual system zone never costs the app its state.
function adoptOwnerZone(zone) {
    if (zone === undefined || !isTimeZone(zone)) {
        return;
    }
    // By the zone's own name: Intl takes a name in any letter case, the system's zone files do
    // not, and a TZ it cannot find is UTC without a word.
    const canonical =
        new Intl.DateTimeFormat('en-US', { timeZone: zone }).resolvedOptions().timeZone;
    if (process.env.TZ !== canonical) {
        process.env.TZ = canonical;
    }
}

function register(registry, context) {
    const { store } = context;
    registry.read('core.ping', () => ({ pong: true }));

    registry.read(
        'core.capabilities', () => ({ protocol: protocolVersion, methods: coreMethodNames }));

    registry.read('core.state.get', (params, transaction) => {
        adoptOwnerZone(params.optionalText('timeZone', { max: 100 }));
        return coreState(store, transaction, context.localServices);
    });

    registry.read(
        'core.inboxCounts.get', (params, transaction) => inboxCounts(transaction.operations));

    // With a query, one page of the whole log (see AuditSearch); without, the newest events.
    registry.read('audit.recent', (params, transaction) => {
        const limit = params.optionalInteger('limit', 1, 1000) ?? 250;
        const given = params.raw('query');
        if (given === undefined || given === null) {
            return store.recentAudit(limit, { refuseUnreadable: true });
        }
        const query = params.nested('query');
        const request = {
            limit,
            text: searchText(query),
            decision: decisionOf(query),
            profileId: query.optionalIdentifier('profileId'),
            before: query.optionalInteger('before', 0, Number.MAX_SAFE_INTEGER),
            after: query.optionalInteger('after', 0, Number.MAX_SAFE_INTEGER),
            entities: namedEntities(transaction.config),
        };
        query.finish();
        try {
            return searchAuditLog(store.auditPath, request);
        } catch (error) {
            // What the system says of the file (a folder, a link, a disk that fails) names it.
            if (error instanceof CoreError || typeof error?.code !== 'string') {
                throw error;
            }
            throw store.unreadableAuditLog(error);
        }
    });
}

// The search as typed (the core judges words, not the exact text); bounded.
function searchText(query) {
    const text = query.raw('text');
    if (text === undefined || text === null) {
        return undefined;
    }
    if (typeof text !== 'string' || text.length > maximumSearchCharacters) {
        throw invalidParams(
            `"query.text" must be a text of at most ${maximumSearchCharacters} characters.`);
    }
    return text;
}

function decisionOf(query) {
    const decision = query.raw('decision');
    if (decision === undefined || decision === null) {
        return undefined;
    }
    if (decision !== 'allowed' && decision !== 'denied') {
        throw invalidParams('"query.decision" must be "allowed" or "denied".');
    }
    return decision;
}

// What the app shows by name in an audit row: profiles, connectors, folders and credentials.
function namedEntities(config) {
    const named = [];
    for (const list of [config.accessProfiles, config.connectors, config.roots,
                        config.accessCredentials]) {
        for (const entity of list ?? []) {
            if (typeof entity?.id === 'string' && typeof entity.name === 'string') {
                named.push({ id: entity.id, name: entity.name });
            }
        }
    }
    return named;
}

module.exports = {
    register,
    protocolVersion
};
