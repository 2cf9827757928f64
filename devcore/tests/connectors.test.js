'use strict';

// Connector configuration of every kind, its revisions, secrets kept out of the state, removal,
// the configuration text and logos.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const {
    startCore,
    makeHome,
    expectRefusals,
    readJson,
    seedJson,
} = require('./support/CoreHarness');

const fingerprint = `SHA256:${Buffer.alloc(32, 7).toString('base64').replace(/=+$/, '')}`;
const secrets = {
    fastmail: 'fm-token-0123456789-SECRET',
    linear: 'lin_api_SECRET_abcdef',
    gmail: 'ya29.SECRET-gmail-access',
    slack: 'xoxp-SECRET-slack-token',
    postgres: 'pg SECRET pass',
    sshPassword: 'ssh-SECRET-password',
    sshKey:
        '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA-SECRET-KEY\n-----END OPENSSH PRIVATE KEY-----\n',
    clientSecret: 'GOCSPX-SECRET-client',
    declarative: 'decl-SECRET-bearer',
};

function sshParams(id, overrides = {}) {
    return {
        connectorId: id,
        name: 'Build host',
        displayCategory: null,
        ssh: {
            authentication: 'privateKey',
            connection: {
                host: 'build.example.net',
                port: 22,
                user: 'deploy',
                host_key_sha256: fingerprint
            },
            limits: { timeout_ms: 30000, output_bytes: 65536 },
            ...overrides,
        },
    };
}

function postgresParams(id, overrides = {}) {
    return {
        connectorId: id,
        name: 'Orders',
        postgresql: {
            connection: {
                host: '127.0.0.1',
                port: 5432,
                database: 'orders',
                user: 'agent',
                tls: 'disable'
            },
            mode: 'scoped',
            resources: [{
                schema: 'public',
                table: 'orders',
                columns: ['id', 'status'],
                writable_columns: ['status'],
                operations: ['select', 'update'],
            }],
            limits: { rows: 100, result_bytes: 65536, timeout_ms: 5000 },
            ...overrides,
        },
    };
}

// A real PNG of the given size (one grey pixel row per line).
function png(width, height) {
    const chunk = (type, data) => {
        const length = Buffer.alloc(4);
        length.writeUInt32BE(data.length);
        const crc = Buffer.alloc(4);
        crc.writeUInt32BE(zlib.crc32 ? zlib.crc32(Buffer.concat([Buffer.from(type), data])) : 0);
        return Buffer.concat([length, Buffer.from(type), data, crc]);
    };
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header[8] = 8;
    header[9] = 0;
    const rows = Buffer.alloc((width + 1) * height, 0x80);
    return Buffer.concat([
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        chunk('IHDR', header),
        chunk('IDAT', zlib.deflateSync(rows)),
        chunk('IEND', Buffer.alloc(0)),
    ]);
}

function onDisk(home, names = ['config.json', 'operations.json', 'audit.jsonl']) {
    return names
        .map((name) => {
            try {
                return fs.readFileSync(path.join(home, name), 'utf8');
            } catch {
                return '';
            }
        })
        .join('\n');
}

const requiredConnectorFields = {
    id: 'string',
    name: 'string',
    runtime: 'string',
    manifestId: 'string',
    auth: 'object',
    operationPresetId: 'string',
    allowedOperations: 'object',
    constraints: 'object',
    requiresSecret: 'boolean',
    hasSecret: 'boolean',
    operations: 'object',
    operationCatalog: 'object',
    createdAt: 'string',
    updatedAt: 'string',
};

function assertComplete(connector) {
    for (const [field, type] of Object.entries(requiredConnectorFields)) {
        assert.equal(typeof connector[field], type, `${connector.id}: ${field}`);
    }
    for (const entry of connector.operationCatalog) {
        for (const field
                 of ['id', 'title', 'description', 'capability', 'category', 'sensitivity']) {
            assert.equal(typeof entry[field], 'string', `${connector.id}: catalog ${field}`);
        }
        assert.equal(typeof entry.connectorAllowed, 'boolean');
        assert.equal(typeof entry.approvalDefault, 'boolean');
    }
    for (const value of Object.values(connector)) {
        assert.notEqual(value, null, `${connector.id} holds a null`);
    }
}

test(
    'every kind of connector is configured into a complete record, secrets only beside the state',
    async (t) => {
        const home = makeHome(t);
        const core = await startCore(t, home);
        const rows = [
            [
                'connector.configureFastmail', {
                    connectorId: 'fastmail',
                    name: ' Mail ',
                    apiToken: secrets.fastmail,
                    mailboxGrants: [{ account_id: 'A1', mailbox_id: 'M7' }]
                },
                'fastmail-jmap',
                (c) => assert.deepEqual(
                    c.constraints.fastmailMailboxes, [{ accountId: 'A1', mailboxId: 'M7' }])
            ],
            [
                'connector.configureLinear', { connectorId: 'linear', apiToken: secrets.linear },
                'linear-graphql', (c) => assert.equal(c.name, 'Linear')
            ],
            [
                'connector.configureGmail', {
                    connectorId: 'gmail',
                    accessToken: secrets.gmail,
                    labelGrants: [{ label_id: 'INBOX' }]
                },
                'gmail-rest',
                (c) => assert.deepEqual(c.constraints.gmailLabels, [{ labelId: 'INBOX' }])
            ],
            [
                'connector.configureSlack', {
                    connectorId: 'slack',
                    accessToken: secrets.slack,
                    channelGrants: [{ channel_id: 'C1' }]
                },
                'slack-web-api',
                (c) => assert.deepEqual(c.constraints.slackChannels, [{ channelId: 'C1' }])
            ],
            [
                'connector.configureAppleCalendar', { connectorId: 'cal', calendarIds: ['k1'] },
                'apple-calendar-eventkit',
                (c) => assert.deepEqual(c.constraints.appleCalendars, [{ calendarId: 'k1' }])
            ],
            [
                'connector.configureAppleReminders', { connectorId: 'rem', listIds: ['l1'] },
                'apple-reminders-eventkit',
                (c) => assert.deepEqual(c.constraints.appleReminderLists, [{ listId: 'l1' }])
            ],
            [
                'connector.configureSsh', sshParams('ssh'), 'ssh', (c) => assert.deepEqual(c.ssh, {
                    authentication: 'privateKey',
                    connection: {
                        host: 'build.example.net',
                        port: 22,
                        user: 'deploy',
                        hostKeySha256: fingerprint
                    },
                    limits: { timeoutMs: 30000, outputBytes: 65536 },
                })
            ],
            [
                'connector.configurePostgres',
                {...postgresParams('pg'), password: secrets.postgres }, 'postgresql',
                (c) => {
                    assert.equal(c.postgresql.resources[0].writableColumns[0], 'status');
                    assert.deepEqual(
                        c.allowedOperations, ['postgresql.select', 'postgresql.update']);
                    assert.equal(c.hasSecret, true);
                }
            ],
        ];
        for (const [method, params, manifestId, check] of rows) {
            const connector = await core.result(method, params);
            assert.equal(connector.manifestId, manifestId, method);
            assertComplete(connector);
            check(connector);
        }
        assert.equal((await core.state()).connectors.find((c) => c.id === 'fastmail').name, 'Mail');

        await core.result('connector.setSshKey', {
            connectorId: 'ssh',
            expectedUpdatedAt:
                (await core.state()).connectors.find((c) => c.id === 'ssh').updatedAt,
            key: { private_key: secrets.sshKey, passphrase: '' },
            clearKey: false,
        });
        await core.result('connector.setGmailOAuthApp', {
            connectorId: 'gmail',
            clientId: 'client.apps',
            clientSecret: secrets.clientSecret,
            redirectUri: 'http://127.0.0.1:53682/callback',
            clearClientSecret: false,
        });

        const state = await core.state();
        assert.equal(state.connectors.length, rows.length);
        state.connectors.forEach(assertComplete);
        const byId = Object.fromEntries(state.connectors.map((c) => [c.id, c]));
        for (const id of ['fastmail', 'linear', 'gmail', 'slack', 'ssh', 'pg']) {
            assert.equal(byId[id].hasSecret, true, id);
            assert.match(byId[id].auth.secretRef, new RegExp(`^connector:${id}:`));
        }
        assert.deepEqual(byId.gmail.oauthAppStatus.missingFields, []);
        assert.equal(byId.gmail.oauthAppStatus.clientSecretConfigured, true);

        const everything = onDisk(home) + JSON.stringify(state);
        for (const [name, secret] of Object.entries(secrets)) {
            if (name !== 'declarative') {
                assert.ok(
                    !everything.includes(secret), `${name} leaked into the state or the audit log`);
            }
        }
        const stored = fs.statSync(path.join(home, 'secrets.json'));
        assert.equal(stored.mode & 0o777, 0o600);
        const secretFile = fs.readFileSync(path.join(home, 'secrets.json'), 'utf8');
        assert.ok(secretFile.includes(secrets.fastmail) && secretFile.includes('SECRET-KEY'));
    });

test('a revision moves on every change and a stale one is refused without a change', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const first = await core.result('connector.configureSsh', sshParams('ssh'));
    const second = await core.result(
        'connector.configureSsh',
        {...sshParams('ssh'), name: 'Renamed', expectedUpdatedAt: first.updatedAt });
    assert.ok(second.updatedAt > first.updatedAt);
    assert.equal(second.createdAt, first.createdAt);

    await expectRefusals(core, [
        {
            name: 'stale ssh save',
            method: 'connector.configureSsh',
            params: {...sshParams('ssh'), expectedUpdatedAt: first.updatedAt },
            code: 'core_revision_conflict'
        },
        {
            name: 'stale password',
            method: 'connector.setSshPassword',
            params: {
                connectorId: 'ssh',
                expectedUpdatedAt: first.updatedAt,
                password: 'x',
                clearPassword: false
            },
            code: 'core_revision_conflict'
        },
        {
            name: 'revision of a removed connector',
            method: 'connector.configureSsh',
            params: {...sshParams('gone'), expectedUpdatedAt: first.updatedAt },
            code: 'core_revision_conflict'
        },
    ]);
});

test('an SSH secret is dropped when the host or account it belongs to changes', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    let connector = await core.result(
        'connector.configureSsh', sshParams('ssh', { authentication: 'password' }));
    connector = await core.result('connector.setSshPassword', {
        connectorId: 'ssh',
        expectedUpdatedAt: connector.updatedAt,
        password: secrets.sshPassword,
        clearPassword: false,
    });
    assert.equal(connector.hasSecret, true);
    connector = await core.result('connector.configureSsh', {
        ...sshParams('ssh', { authentication: 'password' }),
        name: 'Only the name',
        expectedUpdatedAt: connector.updatedAt,
    });
    assert.equal(connector.hasSecret, true, 'a new name keeps the password');
    const moved = sshParams('ssh', { authentication: 'password' });
    moved.ssh.connection.host = 'other.example.net';
    connector = await core.result(
        'connector.configureSsh', {...moved, expectedUpdatedAt: connector.updatedAt });
    assert.equal(connector.hasSecret, false);
    assert.ok(
        !fs.readFileSync(path.join(home, 'secrets.json'), 'utf8').includes(secrets.sshPassword));
});

test('bad connector parameters are refused by name and change nothing', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const ssh = await core.result('connector.configureSsh', sshParams('ssh'));
    await core.result('connector.configureLinear', { connectorId: 'linear' });
    const badFingerprint = sshParams('ssh2');
    badFingerprint.ssh.connection.host_key_sha256 = fingerprint.replace('SHA256', 'sha256');
    const badHost = sshParams('ssh2');
    badHost.ssh.connection.host = 'ssh://deploy@host';
    const badPort = sshParams('ssh2');
    badPort.ssh.connection.port = 65536;
    const remotePlain = postgresParams('pg2');
    remotePlain.postgresql.connection.host = 'db.example.net';
    const strayColumn = postgresParams('pg2');
    strayColumn.postgresql.resources[0].writable_columns = ['secret'];
    const rows = [
        [
            'an unknown parameter', 'connector.configureLinear',
            { connectorId: 'linear', colour: 'red' }, 'core_invalid_params', 'colour'
        ],
        [
            'a token of the wrong type', 'connector.configureFastmail', { apiToken: 7 },
            'core_invalid_params', 'apiToken'
        ],
        [
            'a grant without its mailbox', 'connector.configureFastmail',
            { mailboxGrants: [{ account_id: 'A' }] }, 'core_invalid_params',
            'mailboxGrants[0].mailbox_id'
        ],
        [
            'Gmail without its label list', 'connector.configureGmail', { connectorId: 'g' },
            'core_invalid_params', 'labelGrants'
        ],
        [
            'a fingerprint in lower case', 'connector.configureSsh', badFingerprint,
            'core_invalid_params', 'host-key fingerprint'
        ],
        ['a host with a scheme', 'connector.configureSsh', badHost, 'core_invalid_params', 'host'],
        ['a port out of range', 'connector.configureSsh', badPort, 'core_invalid_params', 'port'],
        [
            'plain text to a remote database', 'connector.configurePostgres', remotePlain,
            'core_invalid_params', 'A database on another computer needs verified TLS'
        ],
        [
            'a writable column that is not read', 'connector.configurePostgres', strayColumn,
            'core_invalid_params', 'secret'
        ],
        [
            'an id of another kind', 'connector.configureSsh', {...sshParams('linear') },
            'core_connector_kind_mismatch', 'linear'
        ],
        [
            'a password for a host that does not exist', 'connector.setSshPassword', {
                connectorId: 'nope',
                expectedUpdatedAt: ssh.updatedAt,
                password: 'x',
                clearPassword: false
            },
            'core_connector_not_found', 'nope'
        ],
        [
            'a password and clearing at once', 'connector.setSshPassword', {
                connectorId: 'ssh',
                expectedUpdatedAt: ssh.updatedAt,
                password: 'x',
                clearPassword: true
            },
            'core_invalid_params', 'clearPassword'
        ],
        [
            'a key that is not a private key', 'connector.setSshKey', {
                connectorId: 'ssh',
                expectedUpdatedAt: ssh.updatedAt,
                key: { private_key: 'hello', passphrase: '' },
                clearKey: false
            },
            'core_invalid_params', 'The private key must be in PEM or OpenSSH form'
        ],
        [
            'removing a connector that does not exist', 'connector.remove', { connectorId: 'nope' },
            'core_connector_not_found', 'nope'
        ],
        [
            'a declarative credential for a built-in service', 'connector.setDeclarativeCredential',
            { connectorId: 'linear', credential: 'x' }, 'core_connector_kind_mismatch', 'linear'
        ],
    ];
    await expectRefusals(
        core, rows.map(([name, method, params, code]) => ({ name, method, params, code })));
    for (const [name, method, params, , mentioned] of rows) {
        const error = await core.error(method, params);
        assert.ok(error.message.includes(mentioned), `${name}: ${error.message}`);
    }
    const error = await core.error('connector.setSshPassword', {
        connectorId: 'ssh',
        expectedUpdatedAt: ssh.updatedAt,
        password: `${secrets.sshPassword}\u0000`,
        clearPassword: false,
    });
    assert.ok(!error.message.includes(secrets.sshPassword), 'an error echoed the secret');
});

test('removing a connector takes its grants, policies, secrets and logo with it', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const connector = await core.result(
        'connector.configureLinear', { connectorId: 'linear', apiToken: secrets.linear });
    await core.result('profile.grantConnector', { profileId: 'default', connectorId: 'linear' });
    await core.result('profile.setConnectorOperationPolicy', {
        profileId: 'default',
        connectorId: 'linear',
        deniedOperations: ['linear.issues.create'],
        approvalRequiredOperations: [],
        rateLimit: { enabled: false, units: 10, window_seconds: 60 },
    });
    await core.result('connector.logo.set', {
        connector_id: 'linear',
        expected_logo_id: null,
        png_base64: png(16, 16).toString('base64'),
    });
    assert.equal(fs.readdirSync(path.join(home, 'logos')).length, 1);
    assert.ok(connector.hasSecret);

    assert.equal(await core.result('connector.remove', { connectorId: 'linear' }), null);
    const state = await core.state();
    assert.deepEqual(state.connectors, []);
    const profile = state.accessProfiles.find((entry) => entry.id === 'default');
    assert.deepEqual(profile.connectorIds, []);
    assert.deepEqual(profile.connectorOperationPolicies, []);
    assert.ok(!fs.readFileSync(path.join(home, 'secrets.json'), 'utf8').includes(secrets.linear));
    assert.deepEqual(fs.readdirSync(path.join(home, 'logos')), []);
    assert.deepEqual(readJson(home, 'config.json').connectorSecrets, {});
    assert.equal(state.audit.at(-1).action, 'connector.remove');
    assert.equal(state.audit.at(-1).connectorId, 'linear');
});

test('a logo is stored, answered, replaced under its id and removed', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    await core.result('connector.configureLinear', { connectorId: 'linear' });
    assert.equal(await core.result('connector.logo.get', { connectorId: 'linear' }), null);
    const image = png(128, 64);
    const { logoId } = await core.result('connector.logo.set', {
        connector_id: 'linear',
        expected_logo_id: null,
        png_base64: image.toString('base64'),
    });
    assert.match(logoId, /^[0-9a-f-]{36}$/);
    assert.deepEqual(
        await core.result('connector.logo.get', { connectorId: 'linear' }),
        { id: logoId, pngBase64: image.toString('base64') });
    assert.equal((await core.state()).connectors[0].logoId, logoId);

    const tooLarge = png(129, 10).toString('base64');
    await expectRefusals(core, [
        {
            name: 'a stale logo id',
            method: 'connector.logo.set',
            params: {
                connector_id: 'linear',
                expected_logo_id: null,
                png_base64: image.toString('base64')
            },
            code: 'core_revision_conflict'
        },
        {
            name: 'more than 128 pixels',
            method: 'connector.logo.set',
            params: { connector_id: 'linear', expected_logo_id: logoId, png_base64: tooLarge },
            code: 'core_invalid_params'
        },
        {
            name: 'not an image',
            method: 'connector.logo.set',
            params: {
                connector_id: 'linear',
                expected_logo_id: logoId,
                png_base64: Buffer.from('GIF89a....').toString('base64')
            },
            code: 'core_invalid_params'
        },
        {
            name: 'base64 with a line break',
            method: 'connector.logo.set',
            params: {
                connector_id: 'linear',
                expected_logo_id: logoId,
                png_base64:
                    `${image.toString('base64').slice(0, 8)}\n${image.toString('base64').slice(8)}`
            },
            code: 'core_invalid_params'
        },
        {
            name: 'two sources at once',
            method: 'connector.logo.set',
            params: {
                connector_id: 'linear',
                expected_logo_id: logoId,
                png_base64: image.toString('base64'),
                remove: true
            },
            code: 'core_invalid_params'
        },
        {
            name: 'an address to fetch',
            method: 'connector.logo.set',
            params: {
                connector_id: 'linear',
                expected_logo_id: logoId,
                url: 'https://example.com/logo.png'
            },
            code: 'core_outside_service_unreachable'
        },
        {
            name: 'no expected logo id',
            method: 'connector.logo.set',
            params: { connector_id: 'linear', remove: true },
            code: 'core_invalid_params'
        },
    ]);

    const { logoId: replaced } = await core.result('connector.logo.set', {
        connector_id: 'linear',
        expected_logo_id: logoId,
        png_base64: png(8, 8).toString('base64'),
    });
    assert.notEqual(replaced, logoId);
    assert.deepEqual(fs.readdirSync(path.join(home, 'logos')), [replaced]);
    assert.deepEqual(
        await core.result(
            'connector.logo.set',
            { connector_id: 'linear', expected_logo_id: replaced, remove: true }),
        { logoId: null });
    assert.equal((await core.state()).connectors[0].logoId, undefined);
    assert.equal(await core.result('connector.logo.get', { connectorId: 'linear' }), null);
});

test('the configuration text describes the connector without its secrets', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    await core.result(
        'connector.configurePostgres', {...postgresParams('pg'), password: secrets.postgres });
    await core.result('connector.setGmailOAuthApp', {
        connectorId: 'gmail',
        clientId: 'client.apps',
        clientSecret: secrets.clientSecret,
        clearClientSecret: false,
    });
    const pg = JSON.parse(await core.result('connector.configurationJson', { connectorId: 'pg' }));
    assert.equal(pg.manifestId, 'postgresql');
    assert.equal(pg.postgresql.connection.database, 'orders');
    assert.equal(pg.hasSecret, true);
    const text = await core.result('connector.configurationJson', { connectorId: 'gmail' });
    assert.equal(typeof text, 'string');
    assert.ok(!text.includes(secrets.clientSecret));
    assert.equal(JSON.parse(text).oauthApp.clientSecretConfigured, true);
    assert.equal(
        (await core.error('connector.configurationJson', { connectorId: 'nope' })).code,
        'core_connector_not_found');
});

test('OAuth settings report what is missing and can be cleared', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    let slack =
        await core.result('connector.setSlackOAuthApp', { connectorId: 'slack', clientId: 'C.1' });
    assert.deepEqual(slack.oauthAppStatus.missingFields, ['redirectUri']);
    assert.equal(slack.oauthAppStatus.configured, false);
    assert.equal(slack.oauthAppStatus.clientSecretMissing, false);
    slack = await core.result(
        'connector.setSlackOAuthApp',
        { connectorId: 'slack', redirectUri: 'https://127.0.0.1/cb' });
    assert.equal(slack.oauthAppStatus.configured, true);
    slack = await core.result(
        'connector.setSlackOAuthApp', { connectorId: 'slack', clientId: null, redirectUri: null });
    assert.deepEqual(slack.oauthAppStatus.missingFields, ['clientId', 'redirectUri']);

    let gmail = await core.result('connector.setGmailOAuthApp', {
        clientId: 'G',
        clientSecret: secrets.clientSecret,
        redirectUri: 'http://127.0.0.1:1/cb',
        clearClientSecret: false,
    });
    assert.match(gmail.id, /^gmail-/);
    assert.equal(gmail.oauthAppStatus.configured, true);
    gmail = await core.result(
        'connector.setGmailOAuthApp', { connectorId: gmail.id, clearClientSecret: true });
    assert.equal(gmail.oauthAppStatus.clientSecretMissing, true);
    assert.deepEqual(gmail.oauthAppStatus.missingFields, ['clientSecret']);
    assert.ok(
        !fs.readFileSync(path.join(home, 'secrets.json'), 'utf8').includes(secrets.clientSecret));
});

test(
    'a declarative connector written before the core starts is served and takes credentials',
    async (t) => {
        const home = makeHome(t);
        seedJson(home, 'config.json', {
            connectors: [{
                id: 'weather',
                name: 'Weather',
                runtime: 'declarative',
                manifestId: 'custom-weather',
                auth: { type: 'header' },
                declarativeHttp: {
                    baseUrl: 'https://api.weather.example',
                    auth: { mode: 'header', headerName: 'X-Key' },
                    operations: [{ operationId: 'forecast', method: 'GET', path: '/forecast' }],
                },
                operationPresetId: 'custom',
                allowedOperations: ['forecast'],
                constraints: {},
                requiresSecret: true,
                hasSecret: false,
                operations: [],
                operationCatalog: [],
                createdAt: '2026-05-01T09:00:00.000Z',
                updatedAt: '2026-05-01T09:00:00.000Z',
            }],
        });
        const core = await startCore(t, home);
        assert.equal(
            (await core.state()).connectors[0].declarativeHttp.baseUrl,
            'https://api.weather.example');
        await expectRefusals(core, [
            {
                name: 'AWS keys for a header service',
                method: 'connector.setDeclarativeCredential',
                params:
                    { connectorId: 'weather', aws: { access_key_id: 'A', secret_access_key: 'B' } },
                code: 'core_invalid_params'
            },
            {
                name: 'nothing to store',
                method: 'connector.setDeclarativeCredential',
                params: { connectorId: 'weather' },
                code: 'core_invalid_params'
            },
            {
                name: 'sign-in',
                method: 'connector.connectDeclarativeOAuth',
                params: { connectorId: 'weather' },
                code: 'core_outside_service_unreachable'
            },
        ]);
        let connector = await core.result(
            'connector.setDeclarativeCredential',
            { connectorId: 'weather', credential: secrets.declarative });
        assert.equal(connector.hasSecret, true);
        assert.ok(!onDisk(home).includes(secrets.declarative));
        connector =
            await core.result('connector.clearDeclarativeCredential', { connectorId: 'weather' });
        assert.equal(connector.hasSecret, false);
        assert.equal(connector.auth.secretRef, undefined);
        assert.equal(
            await core.result('connector.cancelDeclarativeOAuth', { connectorId: 'weather' }),
            null);
    });

test('outside services answer that the development core cannot reach them', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    await core.result('connector.configureFastmail', { connectorId: 'fastmail' });
    await core.result('connector.configureLinear', { connectorId: 'linear' });
    await core.result('connector.configureGmail', { connectorId: 'gmail', labelGrants: [] });
    await core.result('connector.configureSlack', { connectorId: 'slack', channelGrants: [] });
    await core.result('connector.configurePostgres', postgresParams('pg'));
    const rows = [
        ['connector.testFastmail', { connectorId: 'fastmail' }],
        ['connector.testLinear', { connectorId: 'linear' }],
        ['connector.testGmail', { connectorId: 'gmail' }],
        ['connector.testSlack', { connectorId: 'slack' }],
        ['connector.discoverFastmailMailboxes', {}],
        ['connector.discoverGmailLabels', { connectorId: 'gmail' }],
        ['connector.discoverSlackConversations', {}],
        ['connector.discoverPostgres', { connectorId: 'pg' }],
        ['connector.connectGmailOAuth', { name: 'Work mail' }],
        ['connector.connectSlackOAuth', { connectorId: 'slack' }],
    ];
    await expectRefusals(
        core,
        rows.map(
            ([method, params]) =>
                ({ name: method, method, params, code: 'core_outside_service_unreachable' })));
    for (const [method, params] of rows) {
        const error = await core.error(method, params);
        assert.match(
            error.message,
            /^This build runs Quorvel's development core, which reaches nothing outside this computer, so it cannot /,
            method);
    }
    assert.equal(
        (await core.error('connector.testLinear', { connectorId: 'fastmail' })).code,
        'core_connector_kind_mismatch');
    assert.equal((await core.error('connector.testLinear', {})).code, 'core_invalid_params');
});

test(
    'Apple connections keep shared settings and per-profile access under their own revisions',
    async (t) => {
        const home = makeHome(t);
        const core = await startCore(t, home);
        const created = await core.result('connector.appleSettings.save', {
            connectorId: 'cal',
            kind: 'calendar',
            name: 'Family ',
            resourceIds: ['b', 'a'],
            expectedRevision: 'new',
        });
        assert.deepEqual({...created, revision: undefined }, {
            connectorId: 'cal',
            kind: 'calendar',
            name: 'Family ',
            resourceIds: ['a', 'b'],
            revision: undefined
        });
        assert.deepEqual(
            await core.result('connector.appleSettings.get', { connectorId: 'cal' }), created);
        const connector = (await core.state()).connectors[0];
        assert.equal(connector.manifestId, 'apple-calendar-eventkit');
        assert.ok(
            connector.operationCatalog.some((entry) => entry.id === 'calendar.events.create'));
        assertComplete(connector);

        const access = await core.result(
            'connector.appleAccess.get', { connectorId: 'cal', profileId: 'default' });
        assert.equal(access.enabled, false);
        const policy = {
            denied_operations: ['calendar.events.delete'],
            approval_required_operations: ['calendar.events.create'],
            rate_limit: { enabled: true, units: 20, window_seconds: 60 },
        };
        const saved = await core.result('connector.appleAccess.save', {
            connectorId: 'cal',
            profileId: 'default',
            expectedRevision: access.revision,
            enabled: true,
            policy,
        });
        assert.equal(saved.enabled, true);
        assert.notEqual(saved.revision, access.revision);
        assert.deepEqual(saved.policy.rateLimit, { enabled: true, units: 20, windowSeconds: 60 });
        const profile = (await core.state()).accessProfiles[0];
        assert.deepEqual(profile.connectorIds, ['cal']);
        assert.deepEqual(
            profile.connectorOperationPolicies[0].deniedOperations, ['calendar.events.delete']);

        const renamed = await core.result('connector.appleSettings.save', {
            connectorId: 'cal',
            kind: 'calendar',
            name: 'Family',
            resourceIds: [],
            expectedRevision: created.revision,
        });
        assert.notEqual(renamed.revision, created.revision);
        await expectRefusals(core, [
            {
                name: 'creating an id that exists',
                method: 'connector.appleSettings.save',
                params: {
                    connectorId: 'cal',
                    kind: 'calendar',
                    name: 'X',
                    resourceIds: [],
                    expectedRevision: 'new'
                },
                code: 'core_revision_conflict'
            },
            {
                name: 'stale settings',
                method: 'connector.appleSettings.save',
                params: {
                    connectorId: 'cal',
                    kind: 'calendar',
                    name: 'X',
                    resourceIds: [],
                    expectedRevision: created.revision
                },
                code: 'core_revision_conflict'
            },
            {
                name: 'the other kind under the same id',
                method: 'connector.appleSettings.save',
                params: {
                    connectorId: 'cal',
                    kind: 'reminders',
                    name: 'X',
                    resourceIds: [],
                    expectedRevision: renamed.revision
                },
                code: 'core_connector_kind_mismatch'
            },
            {
                name: 'stale access',
                method: 'connector.appleAccess.save',
                params: {
                    connectorId: 'cal',
                    profileId: 'default',
                    expectedRevision: access.revision,
                    enabled: false,
                    policy
                },
                code: 'core_revision_conflict'
            },
            {
                name: 'an operation of another connector',
                method: 'connector.appleAccess.save',
                params: {
                    connectorId: 'cal',
                    profileId: 'default',
                    expectedRevision: saved.revision,
                    enabled: true,
                    policy: {...policy, denied_operations: ['reminders.create'] }
                },
                code: 'core_invalid_params'
            },
            {
                name: 'a profile that does not exist',
                method: 'connector.appleAccess.get',
                params: { connectorId: 'cal', profileId: 'nobody' },
                code: 'core_profile_not_found'
            },
        ]);
        const off = await core.result('connector.appleAccess.save', {
            connectorId: 'cal',
            profileId: 'default',
            expectedRevision: saved.revision,
            enabled: false,
            policy,
        });
        assert.equal(off.enabled, false);
        assert.deepEqual(
            off.policy.deniedOperations, ['calendar.events.delete'],
            'the policy is kept while off');
        assert.deepEqual((await core.state()).accessProfiles[0].connectorIds, []);
    });

test(
    'an Apple connection takes no more calendars or lists than the agent acts on at once',
    async (t) => {
        const home = makeHome(t);
        const core = await startCore(t, home);
        const ids = (count) => Array.from({ length: count }, (_, index) => `local/c${index}`);
        await expectRefusals(core, [
            {
                name: 'shared settings with 65 calendars',
                method: 'connector.appleSettings.save',
                params: {
                    connectorId: 'cal',
                    kind: 'calendar',
                    name: 'Many',
                    resourceIds: ids(65),
                    expectedRevision: 'new'
                },
                code: 'core_invalid_params',
                message: 'At most 64 calendars can be selected on one connection; 65 were.'
            },
            {
                name: 'a configured calendar connector with 76',
                method: 'connector.configureAppleCalendar',
                params: { connectorId: 'cal', calendarIds: ids(76) },
                code: 'core_invalid_params',
                message: 'At most 64 calendars can be selected on one connection; 76 were.'
            },
            {
                name: 'a configured reminders connector with 65',
                method: 'connector.configureAppleReminders',
                params: { connectorId: 'rem', listIds: ids(65) },
                code: 'core_invalid_params',
                message: 'At most 64 reminder lists can be selected on one connection; 65 were.'
            },
        ]);
        // Repeats count once, as they are kept.
        const saved = await core.result('connector.appleSettings.save', {
            connectorId: 'cal',
            kind: 'calendar',
            name: 'Many',
            resourceIds: [...ids(64), 'local/c0'],
            expectedRevision: 'new',
        });
        assert.equal(saved.resourceIds.length, 64);
    });

test('a declarative connector with only its service described is still served whole', async (t) => {
    const home = makeHome(t);
    seedJson(home, 'config.json', {
        connectors: [{
            id: 'notes',
            name: 'Notes API',
            declarativeHttp: {
                baseUrl: 'https://notes.example',
                auth: { mode: 'header', headerName: 'X-Key' },
                operations: [
                    { operationId: 'list', method: 'GET', path: '/notes' },
                    { operationId: 'add', method: 'POST', path: '/notes' },
                ],
            },
        }],
    });
    const core = await startCore(t, home);
    const [served] = (await core.state()).connectors;
    assertComplete(served);
    assert.equal(served.auth.type, 'header');
    assert.equal(served.requiresSecret, true);
    assert.deepEqual(served.allowedOperations, ['list', 'add']);
    assert.deepEqual(served.operationCatalog.map((entry) => entry.capability), ['read', 'write']);
    await core.result(
        'connector.setDeclarativeCredential',
        { connectorId: 'notes', credential: secrets.declarative });
    const [withSecret] = (await core.state()).connectors;
    assert.equal(withSecret.hasSecret, true);
    assert.equal(withSecret.auth.type, 'header');
    assert.ok(JSON.parse(await core.result('connector.configurationJson', { connectorId: 'notes' }))
                  .declarativeHttp);
    assert.equal(
        readJson(home, 'config.json').connectors[0].operationCatalog, undefined,
        'the stored record stays as it was written');
});

test('a private key pasted without its line breaks gets them back', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    await core.result('connector.configureSsh', sshParams('ssh'));
    const { SecretStore } = require('../src/store/SecretStore');
    // 150 characters of body: three lines of an OpenSSH key, three of a PEM key.
    const body = 'b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW' +
        'QyNTUxOQAAACDxk4ZQ2yEXAMPLEKEYxk4ZQ2yEXAMPLEKEYxk4ZQ2yEXAMPLEKEYxk4ZQ2yEXAMPLEKEY==';
    const lines = (width) => body.match(new RegExp(`.{1,${width}}`, 'g')).join('\n');
    const openssh = (text) =>
        `-----BEGIN OPENSSH PRIVATE KEY-----${text}-----END OPENSSH PRIVATE KEY-----`;
    const pem = (text) => `-----BEGIN RSA PRIVATE KEY-----${text}-----END RSA PRIVATE KEY-----`;
    const rows = [
        { name: 'OpenSSH without line breaks', typed: openssh(body),
          stored: `${openssh(`\n${lines(70)}\n`)}\n` },
        { name: 'OpenSSH with spaces for line breaks',
          typed: openssh(` ${lines(70).replaceAll('\n', ' ')} `),
          stored: `${openssh(`\n${lines(70)}\n`)}\n` },
        { name: 'PEM without line breaks, spaces around', typed: `  ${pem(body)} `,
          stored: `${pem(`\n${lines(64)}\n`)}\n` },
        { name: 'a key as written is kept exactly', typed: `${openssh(`\n${lines(64)}\r\n`)}\r\n`,
          stored: `${openssh(`\n${lines(64)}\r\n`)}\r\n` },
    ];
    for (const row of rows) {
        const before = (await core.state()).connectors.find((c) => c.id === 'ssh');
        await core.result('connector.setSshKey', {
            connectorId: 'ssh',
            expectedUpdatedAt: before.updatedAt,
            key: { private_key: row.typed, passphrase: '' },
            clearKey: false,
        });
        const after = (await core.state()).connectors.find((c) => c.id === 'ssh');
        const stored = JSON.parse(new SecretStore(home).get(after.auth.secretRef));
        assert.equal(stored.privateKey, row.stored, row.name);
    }
    // Headers, or a body that is not base64, are not guessed at.
    for (const typed of [pem(` Proc-Type: 4,ENCRYPTED ${body} `), openssh(' not base64! ')]) {
        const ssh = (await core.state()).connectors.find((c) => c.id === 'ssh');
        const error = await core.error('connector.setSshKey', {
            connectorId: 'ssh',
            expectedUpdatedAt: ssh.updatedAt,
            key: { private_key: typed, passphrase: '' },
            clearKey: false,
        });
        assert.equal(error.code, 'core_invalid_params');
    }
});

// Every file of the data home is its own: a logos folder linked elsewhere is not written through,
// and whatever stands in the folder's place is named, with what it is.
test('a logos folder that is a link is refused, and nothing is written where it points',
    async (t) => {
        const elsewhere = makeHome(t);
        const rows = [
            { name: 'a link to a folder elsewhere', make: (file) => fs.symlinkSync(elsewhere, file),
              problem: /logos folder is a link to / },
            { name: 'a dangling link',
              make: (file) => fs.symlinkSync(path.join(elsewhere, 'gone'), file),
              problem: /logos folder is a link to .*gone/ },
            { name: 'a FIFO', make: (file) => execFileSync('mkfifo', ['-m', '600', file]),
              problem: /logos folder is a FIFO/ },
            { name: 'a file', make: (file) => fs.writeFileSync(file, ''),
              problem: /logos folder is a file;/ },
        ];
        for (const row of rows) {
            const home = makeHome(t);
            const core = await startCore(t, home);
            await core.result('connector.configureLinear', { connectorId: 'linear' });
            row.make(path.join(home, 'logos'));
            const error = await core.error('connector.logo.set', {
                connector_id: 'linear', expected_logo_id: null,
                png_base64: png(16, 16).toString('base64'),
            });
            assert.equal(error.code, 'core_state_unreadable', row.name);
            assert.match(error.message, row.problem, row.name);
            assert.equal(error.resolved_path, path.join(home, 'logos'), row.name);
            assert.deepEqual(fs.readdirSync(elsewhere), [], row.name);
            assert.equal((await core.state()).connectors[0].logoId ?? null, null, row.name);
            await core.close();
        }
    });

// A secret file the core cannot use is named with what stands there, and left as it is; none of
// what it holds is told.
test('a secret file that is not a file of its own is refused, naming it and why', async (t) => {
    const elsewhere = path.join(makeHome(t), 'secrets.json');
    const held = JSON.stringify({ format: 1, secrets: { other: secrets.slack } });
    const rows = [
        { name: 'a folder', make: (file) => fs.mkdirSync(file),
          problem: /is a folder, not a file/ },
        { name: 'a FIFO', make: (file) => execFileSync('mkfifo', ['-m', '600', file]),
          problem: /is a FIFO, not a file/ },
        { name: 'a link to a file elsewhere', make: (file) => fs.symlinkSync(elsewhere, file),
          problem: /is a link to / },
        { name: 'a dangling link',
          make: (file) => fs.symlinkSync(path.join(path.dirname(elsewhere), 'gone'), file),
          problem: /is a link to .*gone/ },
        { name: 'a 2 GiB file',
          make: (file) => {
              fs.writeFileSync(file, held, { mode: 0o600 });
              fs.truncateSync(file, 2 * 1024 * 1024 * 1024);
          },
          problem: /holds 2147483648 bytes, more than/ },
    ];
    for (const row of rows) {
        fs.writeFileSync(elsewhere, held);
        const home = makeHome(t);
        const core = await startCore(t, home);
        const file = path.join(home, 'secrets.json');
        row.make(file);
        const before = fs.lstatSync(file);
        const error = await core.error(
            'connector.configureLinear', { connectorId: 'linear', apiToken: secrets.linear });
        assert.equal(error.code, 'core_state_unreadable', row.name);
        assert.match(error.message, /secret file secrets\.json /, row.name);
        assert.match(error.message, row.problem, `${row.name}: ${error.message}`);
        assert.ok(!error.message.includes('SECRET'), row.name);
        assert.equal(error.resolved_path, file, row.name);
        assert.equal(fs.lstatSync(file).ino, before.ino, `${row.name}: left as it is`);
        assert.equal(fs.readFileSync(elsewhere, 'utf8'), held, row.name);
        assert.deepEqual((await core.state()).connectors, [], row.name);
        await core.close();
    }
});
