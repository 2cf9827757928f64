'use strict';

// The one error of the development core: a snake_case code, a sentence for people and, when the
// core resolved a file path for the failing request, that path. Every failed response carries
// exactly these three members; nothing else of an exception ever reaches a client.

const { quotedName } = require('./QuotedName');

class CoreError extends Error {
    constructor(code, message, resolvedPath) {
        super(message);
        this.code = code;
        this.resolvedPath = resolvedPath;
    }

    // The "error" member of a failed response; the path is written only when there is one.
    toResponse() {
        const error = { code: this.code, message: this.message };
        if (this.resolvedPath !== undefined && this.resolvedPath !== null) {
            error.resolved_path = this.resolvedPath;
        }
        return error;
    }
}

function invalidParams(message) {
    return new CoreError('core_invalid_params', message);
}

function notFound(kind, id) {
    return new CoreError(
        `core_${kind}_not_found`, `No ${kind.replace(/_/g, ' ')} has the id ${quotedName(id)}.`);
}

function invalidTransition(message) {
    return new CoreError('core_invalid_transition', message);
}

module.exports = {
    CoreError,
    invalidParams,
    notFound,
    invalidTransition
};
