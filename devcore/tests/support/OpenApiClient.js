'use strict';

// A client of the mobile API that knows nothing of it but its published description: it reads
// <base>/openapi.json and calls operations by their operationId, placing path parameters and a
// JSON body as the description says. What a phone or a script written from the description
// would do.

const http = require('node:http');

function send(url, { method = 'GET', headers = {}, body } = {}) {
    return new Promise((resolve, reject) => {
        const sent = http.request(url, { method, headers, agent: false }, (response) => {
            let text = '';
            response.setEncoding('utf8');
            response.on('data', (part) => (text += part));
            response.on('end', () => {
                let json;
                try {
                    json = text === '' ? undefined : JSON.parse(text);
                } catch {
                    json = undefined;
                }
                resolve({ status: response.statusCode, headers: response.headers, body: json, text });
            });
        });
        sent.on('error', reject);
        sent.end(body);
    });
}

// Reads the server-sent events of `response` as they come: `onEvent(name, data)` for each
// event with a name, its data parsed as JSON.
function readEvents(response, onEvent) {
    let buffer = '';
    response.setEncoding('utf8');
    response.on('data', (part) => {
        buffer += part;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            const name = /^event: (.*)$/m.exec(block)?.[1];
            if (name !== undefined) {
                onEvent(name, JSON.parse(/^data: (.*)$/m.exec(block)?.[1] ?? 'null'));
            }
        }
    });
}

class OpenApiClient {
    static async connect(base, token) {
        const client = new OpenApiClient(base, token);
        const answer = await send(`${base}/openapi.json`, { headers: client.headers() });
        if (answer.status !== 200) {
            throw new Error(`no description: ${answer.status}`);
        }
        client.description = answer.body;
        client.operations = new Map();
        for (const [path, item] of Object.entries(answer.body.paths)) {
            for (const [method, operation] of Object.entries(item)) {
                client.operations.set(operation.operationId, { path, method, operation });
            }
        }
        return client;
    }

    constructor(base, token) {
        this.base = base;
        this.token = token;
    }

    headers(extra = {}) {
        return { Authorization: `Bearer ${this.token}`, ...extra };
    }

    // Calls `operationId` with its path and query parameters from `parameters` and `body` as
    // its JSON body: {status, body}.
    call(operationId, parameters = {}, body) {
        const found = this.operations.get(operationId);
        if (!found) {
            throw new Error(`the description has no operation ${operationId}`);
        }
        let path = found.path;
        const query = new URLSearchParams();
        for (const parameter of found.operation.parameters ?? []) {
            const value = parameters[parameter.name];
            if (parameter.in === 'path') {
                if (value === undefined) {
                    throw new Error(`${operationId} needs ${parameter.name}`);
                }
                path = path.replace(`{${parameter.name}}`, encodeURIComponent(value));
            } else if (parameter.in === 'query' && value !== undefined) {
                query.set(parameter.name, String(value));
            }
        }
        const text = body === undefined ? undefined : JSON.stringify(body);
        const headers = this.headers(text === undefined ? {} : { 'Content-Type': 'application/json' });
        const suffix = query.size > 0 ? `?${query}` : '';
        return send(`${this.base}${path}${suffix}`,
                    { method: found.method.toUpperCase(), headers, body: text });
    }

    // The statuses the description names for `operationId`.
    statuses(operationId) {
        return Object.keys(this.operations.get(operationId).operation.responses);
    }
}

module.exports = { OpenApiClient, readEvents, send };
