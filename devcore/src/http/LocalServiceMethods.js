'use strict';

// The core's two local HTTP services, made once the agents' sessions exist: the MCP endpoint
// (the same sessions as stdio, reached without the bridge and the broker) and the mobile API
// (the owner's operational loop for the people the owner named). The network methods make them
// what the settings ask for.

const { McpHttpEndpoint, maximumMessageBytes, sessionIdleMilliseconds } =
    require('../agent/transports/McpHttpEndpoint');
const { MobileApi } = require('../mobile/MobileApi');
const { LocalServices } = require('./LocalServices');

function register(registry, context) {
    const idleMilliseconds = () => {
        const configured = context.knobs?.enabled ?
            context.knobs.current().mcpHttpSessionIdleMilliseconds : undefined;
        return Number.isInteger(configured) && configured > 0 ? configured :
                                                              sessionIdleMilliseconds;
    };
    context.localServices = new LocalServices(context, {
        mcpHttp: (onActivity) => {
            const endpoint = new McpHttpEndpoint(
                context, context.mcpSessions, { idleMilliseconds, onActivity });
            context.mcpHttpEndpoint = endpoint;
            return {
                authenticate: (token) => endpoint.authenticate(token),
                handle: (exchange) => endpoint.handle(exchange),
                unauthorized: (hadToken) => endpoint.unauthorized(hadToken),
                outside: (path, method, token) => endpoint.outside(path, method, token),
                refuseBusy: (exchange, headers) => endpoint.refuseBusy(exchange, headers),
                maximumBodyBytes: maximumMessageBytes,
                busy: () => endpoint.holdsWork(),
                inFlight: () => endpoint.inFlight(),
                endAll: () => endpoint.endAll(),
                endingAnswer: (exchange) => endpoint.endingAnswer(exchange),
            };
        },
        mobileApi: (onActivity) => {
            const api = new MobileApi(context, { onActivity });
            context.mobileApi = api;
            return api.handler();
        },
    });
    // A change of the settings made otherwise than through the network methods (which make the
    // services what they ask for themselves) is taken up once its turn is over.
    context.store.onConfigChanged(() => setImmediate(() => context.localServices.reconcile()));
}

module.exports = { register };
