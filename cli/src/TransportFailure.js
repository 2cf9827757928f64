'use strict';

// The broker or the core could not be reached: no addon, a refused or unanswered handshake, a
// broken connection, a core that ended, or a reply that did not come in time. Carries the same
// snake_case code and sentence pair as a core error, so both are reported alike.

class TransportFailure extends Error {
    constructor(code, message) {
        super(message);
        this.code = code;
    }
}

// Error codes of responses that the broker or the transport made because the core could not
// be reached or ended, rather than answers of a running core.
const unreachableResponseCodes = new Set([
    'core_broker_unavailable',
    'core_broker_authentication_failed',
    'core_broker_error',
    'core_not_authenticated',
    'core_process_exited',
    'core_protocol_error',
    'core_unavailable',
]);

module.exports = {
    TransportFailure,
    unreachableResponseCodes,
};
