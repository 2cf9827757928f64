'use strict';

// The ways in (MCP over stdio and HTTP, the command-line client, the mobile API) and the two
// local HTTP services. The development core records every setting but never listens on a port,
// so the services it reports are always stopped.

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

function serviceUrl({ host, port, path }) {
    return `http://${net.isIPv6(host) ? `[${host}]` : host}:${port}${path}`;
}

function localService(endpoint) {
    const url = serviceUrl(endpoint);
    return { running: false, ...endpoint, url, displayUrl: url };
}

function localServices(config) {
    return {
        mcpHttp: localService(config.networkAccess.mcp.http),
        mobileApi: localService(config.networkAccess.mobileApi.http),
    };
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

function register(registry) {
    registry.change('network.set', (params, transaction) => {
        const update = params.object('update');
        const access = structuredClone(transaction.config.networkAccess);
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
                access[group][stored] = member === 'http' ? readEndpoint(groupParams, 'http') :
                                                            groupParams.boolean(member);
            }
            groupParams.finish();
            changed[group] = Object.keys(value);
        }
        transaction.config.networkAccess = access;
        transaction.auditDetails = { metadata: { changed } };
        return access;
    });

    const services = { mobileApi: 'mobileApi', mcpHttp: 'mcp' };
    registry.change('localService.start', (params, transaction) => {
        const service = params.identifier('service');
        const group = Object.hasOwn(services, service) ? services[service] : undefined;
        if (!group) {
            throw invalidParams('"service" must be "mobileApi" or "mcpHttp".');
        }
        const checked = readEndpointFields(params);
        const access = transaction.config.networkAccess[group];
        access.http = checked;
        access[group === 'mcp' ? 'httpEnabled' : 'enabled'] = true;
        transaction.auditDetails = { metadata: { service, ...checked } };
        return localServices(transaction.config)[service];
    });

    registry.change('localService.stop', (params, transaction) => {
        const service = params.identifier('service');
        const group = Object.hasOwn(services, service) ? services[service] : undefined;
        if (!group) {
            throw invalidParams('"service" must be "mobileApi" or "mcpHttp".');
        }
        transaction.config.networkAccess[group][group === 'mcp' ? 'httpEnabled' : 'enabled'] =
            false;
        transaction.auditDetails = { metadata: { service } };
        return localServices(transaction.config)[service];
    });
}

module.exports = {
    register,
    localServices
};
