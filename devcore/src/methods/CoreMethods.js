'use strict';

// The core's own methods: ping, capabilities, the state snapshot, the inbox counts and the
// audit log.

const { coreMethodNames } = require('../CoreMethodNames');
const { coreState, inboxCounts } = require('../CoreStateView');

const protocolVersion = 2;

function register(registry, { store }) {
    registry.read('core.ping', () => ({ pong: true }));

    registry.read(
        'core.capabilities', () => ({ protocol: protocolVersion, methods: coreMethodNames }));

    registry.read('core.state.get', (params, transaction) => coreState(store, transaction));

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
