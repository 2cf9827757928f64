'use strict';

// A client of the mobile API that knows nothing of it but its published description: it reads
// <base>/openapi.json and calls operations by their operationId, placing path parameters and a
// JSON body as the description says. What a phone or a script written from the description
// would do. Every JSON body it is answered with must be what the description says of that
// operation and status: one that is not fails the call.

const assert = require('node:assert/strict');
const http = require('node:http');

const Ajv2020 = require('ajv/dist/2020');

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

// Reads the server-sent events of `response` as they come: `onEvent(name, data, id)` for each
// event with a name, its data parsed as JSON (and its id, as told, when it has one).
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
                const id = /^id: (.*)$/m.exec(block)?.[1];
                onEvent(name, JSON.parse(/^data: (.*)$/m.exec(block)?.[1] ?? 'null'),
                        id);
            }
        }
    });
}

// The run and the number an event's id ("<run>-<n>") names.
function eventNumber(id) {
    const match = /^([0-9a-f]{12})-([0-9]+)$/.exec(id);
    assert.ok(match, `an event id names its run and number: ${id}`);
    return { run: match[1], number: Number(match[2]) };
}

class OpenApiClient {
    static async connect(base, token) {
        const client = new OpenApiClient(base, token);
        const answer = await send(`${base}/openapi.json`, { headers: client.headers() });
        if (answer.status !== 200) {
            throw new Error(`no description: ${answer.status}`);
        }
        client.description = answer.body;
        client.validators = new Map();
        client.validated = 0;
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
                    { method: found.method.toUpperCase(), headers, body: text })
            .then((answer) => this.checked(operationId, answer));
    }

    // `answer`, once its JSON body is found to be what the description says of it.
    checked(operationId, answer) {
        const { responses } = this.operations.get(operationId).operation;
        const described = responses[String(answer.status)];
        if (described === undefined) {
            throw new Error(`${operationId} answered ${answer.status}, which its description ` +
                            `does not name: ${answer.text.slice(0, 300)}`);
        }
        const schema = described.content?.['application/json']?.schema;
        if (schema === undefined || answer.body === undefined) {
            return answer;
        }
        const key = `${operationId} ${answer.status}`;
        let validate = this.validators.get(key);
        if (validate === undefined) {
            this.ajv ??= new Ajv2020({ strict: false, allErrors: true });
            // The schema within a copy of the description, so that its references resolve.
            validate = this.ajv.compile(
                { ...schema, $id: `urn:mobile-api:${encodeURIComponent(key)}`,
                  components: this.description.components });
            this.validators.set(key, validate);
        }
        if (!validate(answer.body)) {
            throw new Error(`${operationId} answered ${answer.status} with a body its ` +
                            `description does not allow: ${JSON.stringify(validate.errors)}`);
        }
        this.validated += 1;
        return answer;
    }

    // The statuses the description names for `operationId`.
    statuses(operationId) {
        return Object.keys(this.operations.get(operationId).operation.responses);
    }
}

module.exports = { OpenApiClient, eventNumber, readEvents, send };
