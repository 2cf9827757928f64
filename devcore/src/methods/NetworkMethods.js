'use strict';

// The ways in (MCP over stdio and HTTP, the command-line client, the mobile API) and the two
// local HTTP services. A change that turns the MCP endpoint on or moves it is made only once the
// endpoint listens at its new address (see ../http/LocalServices.js); one that cannot listen
// there is refused under the reason's code and changes nothing.

const net = require('node:net');

const { invalidParams } = require('../CoreError');
const { Params } = require('../Params');

const hostname =
    /^(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/;
const urlPath = /^\/[A-Za-z0-9._~!$&'()*+,;=:@/%-]{0,199}$/;

// host, port and path, read from `reader` (the request's parameters or a nested object).
// The owner types these, so the refusals speak of the fields, not of the request.
function readEndpointFields(reader) {
    const host = reader.raw('host');
    if (typeof host !== 'string' || (!hostname.test(host) && net.isIP(host) === 0)) {
        throw invalidParams('Enter a host name or an IP address as the host, such as 127.0.0.1.');
    }
    const port = reader.raw('port');
    if (typeof port !== 'number' || !Number.isInteger(port) || port < 1 || port > 65535) {
        throw invalidParams('Enter a port from 1 to 65535.');
    }
    const path = reader.raw('path');
    if (typeof path !== 'string' || !urlPath.test(path)) {
        throw invalidParams('Enter a path that starts with "/" and holds only the characters of a web address, such as /mcp.');
    }
    return { host, port, path };
}

function readEndpoint(params, key) {
    const endpoint = params.nested(key);
    const fields = readEndpointFields(endpoint);
    endpoint.finish();
    return fields;
}

// The groups and members that "network.set" accepts, with the stored member each one sets.
const updateMembers = {
    cli: { enabled: 'enabled' },
    mcp: {
        enabled: 'enabled',
        stdio_enabled: 'stdioEnabled',
        http_enabled: 'httpEnabled',
        http: 'http'
    },
    mobileApi: { enabled: 'enabled', http: 'http' },
};

// What each stored member is called on the access pages, for the audit's words on a change.
const memberLabels = new Map([
    ['cli.enabled', 'Allow CLI commands'],
    ['mcp.enabled', 'Allow MCP access'],
    ['mcp.stdioEnabled', 'MCP stdio'],
    ['mcp.httpEnabled', 'MCP HTTP endpoint'],
    ['mcp.http', 'MCP HTTP endpoint address'],
    ['mobileApi.enabled', 'Mobile API'],
    ['mobileApi.http', 'Mobile API endpoint address'],
]);

function endpointText({ host, port, path }) {
    return `${net.isIPv6(host) ? `[${host}]` : host}:${port}${path}`;
}

// The change in the owner's words, as the Audit Log shows it: "Allow CLI commands: on",
// "MCP HTTP endpoint address: 127.0.0.1:37373/mcp; MCP HTTP endpoint: on".
function changeText(changes) {
    return changes.map(([group, member, value]) => {
        const label = memberLabels.get(`${group}.${member}`) ?? `${group}.${member}`;
        return `${label}: ${typeof value === 'boolean' ? (value ? 'on' : 'off') :
                                                         endpointText(value)}`;
    }).join('; ');
}

// Applies the checked update `changes` ([[group, stored member, value]]) to a copy of `access`.
function applied(access, changes) {
    const next = structuredClone(access);
    for (const [group, member, value] of changes) {
        next[group][member] = value;
    }
    return next;
}

// Makes the change of the network access that `changes` describes, once the local services can
// be what it asks for; `details(access)` gives the audit's details.
async function changeAccess(context, request, changes, details) {
    const { store, localServices } = context;
    const from = store.view((config) => structuredClone(config.networkAccess));
    const prepared = await localServices.prepare(applied(from, changes), { from });
    let access;
    try {
        access = store.transaction((transaction) => {
            transaction.config.networkAccess = applied(transaction.config.networkAccess, changes);
            const described = details(transaction.config.networkAccess);
            transaction.auditDetails = {
                ...described,
                metadata: { ...described.metadata, change: changeText(changes) },
            };
            context.audit(transaction, request);
            return transaction.config.networkAccess;
        });
    } catch (error) {
        localServices.cancel(prepared);
        throw error;
    }
    localServices.commit(prepared);
    return access;
}

function register(registry, context) {
    registry.async('network.set', (params, request) => {
        const update = params.object('update');
        const changes = [];
        const changed = {};
        for (const [group, value] of Object.entries(update)) {
            const members = Object.hasOwn(updateMembers, group) ? updateMembers[group] : undefined;
            if (!members) {
                throw invalidParams(`"update.${group}" is not a network access group.`);
            }
            if (value === null || typeof value !== 'object' || Array.isArray(value)) {
                throw invalidParams(`"update.${group}" must be a JSON object.`);
            }
            const groupParams = new Params({ [group]: value }).nested(group);
            groupParams.prefix = `update.${group}.`;
            for (const [member, stored] of Object.entries(members)) {
                if (!groupParams.has(member)) {
                    continue;
                }
                changes.push([
                    group, stored,
                    member === 'http' ? readEndpoint(groupParams, 'http') :
                                        groupParams.boolean(member),
                ]);
            }
            groupParams.finish();
            changed[group] = Object.keys(value);
        }
        return () => changeAccess(context, request, changes, () => ({ metadata: { changed } }));
    });

    const services = { mobileApi: 'mobileApi', mcpHttp: 'mcp' };
    const serviceGroup = (params) => {
        const service = params.identifier('service');
        const group = Object.hasOwn(services, service) ? services[service] : undefined;
        if (!group) {
            throw invalidParams('"service" must be "mobileApi" or "mcpHttp".');
        }
        return { service, group, switch: group === 'mcp' ? 'httpEnabled' : 'enabled' };
    };
    registry.async('localService.start', (params, request) => {
        const { service, group, switch: member } = serviceGroup(params);
        const checked = readEndpointFields(params);
        const changes = [[group, 'http', checked], [group, member, true]];
        return async () => {
            const access = await changeAccess(
                context, request, changes, () => ({ metadata: { service, ...checked } }));
            return context.localServices.records(access)[service];
        };
    });

    registry.async('localService.stop', (params, request) => {
        const { service, group, switch: member } = serviceGroup(params);
        return async () => {
            const access = await changeAccess(
                context, request, [[group, member, false]], () => ({ metadata: { service } }));
            return context.localServices.records(access)[service];
        };
    });
}

module.exports = { register };
