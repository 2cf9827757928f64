'use strict';

// The core's own methods: ping, capabilities, the state snapshot, the inbox counts and the
// audit log.

const { coreMethodNames } = require('../CoreMethodNames');
const { coreState, inboxCounts } = require('../CoreStateView');
const { isTimeZone } = require('../Recurrence');

const protocolVersion = 2;

// The owner's app names its zone with each fetch of the state, and the core's local clock
// becomes it: "today" in the snapshot and a moment written as the owner's clock shows it are the
// owner's, whichever client's environment started the broker (which copies it once). Node
// follows a change of TZ at once. A name this core does not know leaves the zone as it is, so an
// unusual system zone never costs the app its state.
function adoptOwnerZone(zone) {
    if (zone !== undefined && isTimeZone(zone) && process.env.TZ !== zone) {
        process.env.TZ = zone;
    }
}

function register(registry, { store }) {
    registry.read('core.ping', () => ({ pong: true }));

    registry.read(
        'core.capabilities', () => ({ protocol: protocolVersion, methods: coreMethodNames }));

    registry.read('core.state.get', (params, transaction) => {
        adoptOwnerZone(params.optionalText('timeZone', { max: 100 }));
        return coreState(store, transaction);
    });

    registry.read(
        'core.inboxCounts.get', (params, transaction) => inboxCounts(transaction.operations));

    registry.read(
        'audit.recent',
        (params) => store.recentAudit(params.optionalInteger('limit', 1, 1000) ?? 250));
}

module.exports = {
    register,
    protocolVersion
};
