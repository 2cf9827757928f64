'use strict';

// Connector configuration: the four service connectors, SSH hosts, PostgreSQL databases, the
// two Apple connections, declarative credentials, OAuth application settings, removal, the
// configuration text and logos. Every change moves the connector's `updatedAt`, which callers
// send back as the revision they saw; a stale one is refused and nothing is written.

const crypto = require('../LazyCrypto');
const { CoreError, invalidParams } = require('../CoreError');
const { kinds, defaultConnectorPolicy } = require('../catalogue/ConnectorCatalog');
const { secretReference, setOperations, touchConnector } =
    require('../catalogue/ConnectorRecords');
const { rateLimitDefaults } = require('../Defaults');
const { findConnector, findProfile, addUnique, removeValue } = require('../Entities');
const { checkedLogo } = require('../store/LogoStore');
const { ownValue } = require('../OwnKeys');
const { quotedName } = require('../QuotedName');
const {
    conflict,
    newConnector,
    stageSecret,
    hasSecretSlot,
    checkConnectorId,
    newConnectorId,
    existingOfKind,
    findConnectorOfKind,
    checkRevision,
    secretText,
    secretLine,
    readDisplayCategory,
    applyDisplayCategory,
    objectList,
    removeConnector,
} = require('./ConnectorSupport');

const hostPattern = /^[a-zA-Z0-9.:_-]+$/;
const controlCharacters = /\p{Cc}/u;
const loopbackHosts = ['localhost', '127.0.0.1', '::1'];

function audit(transaction, connector, metadata) {
    transaction.auditDetails = { connectorId: connector.id, ...(metadata ? { metadata } : {}) };
}

// Adds the connector to the state, or leaves it where it is.
function keep(transaction, connector) {
    if (!transaction.config.connectors.includes(connector)) {
        transaction.config.connectors.push(connector);
    }
    return connector;
}

function readHost(params, key) {
    const host = params.text(key, { max: 253 });
    if (!hostPattern.test(host)) {
        throw invalidParams('Enter a host name or an IP address as the host, such as server.example.com.');
    }
    return host;
}

function readUser(params, key) {
    const user = params.text(key, { max: 256 });
    if (controlCharacters.test(user)) {
        throw invalidParams('The user name must not hold control characters.');
    }
    return user;
}

// "SHA256:" and the unpadded standard base64 of 32 bytes, written canonically.
function readHostKeyFingerprint(params, key) {
    const text = params.text(key, { max: 50 });
    const body = text.startsWith('SHA256:') ? text.slice(7) : '';
    const bytes = /^[A-Za-z0-9+/]{43}$/.test(body) ? Buffer.from(`${body}=`, 'base64') : undefined;
    if (!bytes || bytes.length !== 32 ||
        `SHA256:${bytes.toString('base64').replace(/=+$/, '')}` !== text) {
        throw invalidParams(
            'Enter the server\'s host-key fingerprint as "ssh-keygen -l" shows it, starting with "SHA256:".');
    }
    return text;
}

function serviceMethods(registry, context) {
    const services = [
        {
            method: 'connector.configureFastmail',
            kind: kinds.fastmail,
            prefix: 'fastmail',
            token: 'apiToken',
            grants: 'mailboxGrants',
            grantsRequired: false,
            constraint: 'fastmailMailboxes',
            readGrant: (grant) => ({
                accountId: grant.identifier('account_id'),
                mailboxId: grant.identifier('mailbox_id'),
            }),
        },
        {
            method: 'connector.configureLinear',
            kind: kinds.linear,
            prefix: 'linear',
            token: 'apiToken'
        },
        {
            method: 'connector.configureGmail',
            kind: kinds.gmail,
            prefix: 'gmail',
            token: 'accessToken',
            grants: 'labelGrants',
            grantsRequired: true,
            constraint: 'gmailLabels',
            readGrant: (grant) => ({ labelId: grant.identifier('label_id') }),
        },
        {
            method: 'connector.configureSlack',
            kind: kinds.slack,
            prefix: 'slack',
            token: 'accessToken',
            grants: 'channelGrants',
            grantsRequired: true,
            constraint: 'slackChannels',
            readGrant: (grant) => {
                const teamId = grant.optionalIdentifier('team_id');
                return {
                    ...(teamId === undefined ? {} : { teamId }),
                    channelId: grant.identifier('channel_id'),
                };
            },
        },
    ];
    for (const service of services) {
        registry.change(service.method, (params, transaction) => {
            const id = newConnectorId(params, service.prefix);
            const name = params.optionalText('name', { max: 200 });
            const token = secretLine(params, service.token);
            let grants;
            if (service.grants && (service.grantsRequired || params.has(service.grants))) {
                grants = objectList(params, service.grants, {}, service.readGrant);
            } else if (service.grants) {
                params.raw(service.grants);
            }
            const expected = params.optionalText('expectedUpdatedAt', { max: 64 });
            const existing = existingOfKind(transaction, id, service.kind);
            if (existing) {
                checkRevision(existing, expected);
            } else if (expected !== undefined) {
                throw conflict(`The connector ${quotedName(id)} no longer exists.`);
            }
            const connector =
                existing ?? newConnector(service.kind, id, name ?? service.kind.name, transaction);
            if (name !== undefined) {
                connector.name = name;
            }
            if (grants !== undefined) {
                connector.constraints = {...connector.constraints, [service.constraint]: grants };
            }
            if (token !== undefined) {
                stageSecret(context, transaction, connector.id, 'token', token);
                connector.auth = {
                    ...connector.auth,
                    secretRef: secretReference(connector.id, 'token')
                };
                connector.hasSecret = true;
            }
            keep(transaction, touchConnector(connector, transaction));
            audit(transaction, connector);
            return connector;
        });
    }

    // OAuth client settings. Gmail needs an id, a secret and a redirect address; Slack an id
    // and a redirect address (its secret stays with the owner's Slack app).
    const oauthApps = [
        {
            method: 'connector.setGmailOAuthApp',
            kind: kinds.gmail,
            prefix: 'gmail',
            provider: 'gmail',
            secret: true
        },
        {
            method: 'connector.setSlackOAuthApp',
            kind: kinds.slack,
            prefix: 'slack',
            provider: 'slack',
            secret: false
        },
    ];
    for (const app of oauthApps) {
        registry.change(app.method, (params, transaction) => {
            const id = newConnectorId(params, app.prefix);
            const name = params.optionalText('name', { max: 200 });
            const clientId = params.clearableText('clientId', { max: 512 });
            const redirectUri = params.clearableText('redirectUri', { max: 2048 });
            let clientSecret;
            let clearSecret = false;
            if (app.secret) {
                clientSecret = secretLine(params, 'clientSecret');
                clearSecret = params.optionalBoolean('clearClientSecret') ?? false;
                if (clearSecret && clientSecret !== undefined) {
                    throw invalidParams(
                        '"clientSecret" and "clearClientSecret" cannot be sent together.');
                }
            }
            if (redirectUri.present && redirectUri.value !== null) {
                let url;
                try {
                    url = new URL(redirectUri.value);
                } catch {
                    url = undefined;
                }
                if (!url || !['http:', 'https:'].includes(url.protocol)) {
                    throw invalidParams('"redirectUri" must be an http or https address.');
                }
            }
            const connector = existingOfKind(transaction, id, app.kind) ??
                newConnector(app.kind, id, name ?? app.kind.name, transaction);
            if (name !== undefined) {
                connector.name = name;
            }
            const oauthApp = {...(connector.oauthApp ?? {}) };
            for (const [key, value] of [['clientId', clientId], ['redirectUri', redirectUri]]) {
                if (value.present && value.value === null) {
                    delete oauthApp[key];
                } else if (value.present) {
                    oauthApp[key] = value.value;
                }
            }
            if (clientSecret !== undefined) {
                stageSecret(context, transaction, connector.id, 'oauthClientSecret', clientSecret);
                oauthApp.clientSecretRef = secretReference(connector.id, 'oauthClientSecret');
            } else if (clearSecret) {
                stageSecret(context, transaction, connector.id, 'oauthClientSecret', undefined);
                delete oauthApp.clientSecretRef;
            }
            oauthApp.updatedAt = transaction.nowIso;
            connector.oauthApp = oauthApp;
            const secretConfigured = oauthApp.clientSecretRef !== undefined;
            const missingFields = [
                ...(oauthApp.clientId ? [] : ['clientId']),
                ...(app.secret && !secretConfigured ? ['clientSecret'] : []),
                ...(oauthApp.redirectUri ? [] : ['redirectUri']),
            ];
            connector.oauthAppStatus = {
                provider: app.provider,
                connectorId: connector.id,
                ...(oauthApp.clientId ? { clientId: oauthApp.clientId } : {}),
                ...(oauthApp.redirectUri ? { redirectUri: oauthApp.redirectUri } : {}),
                clientSecretConfigured: secretConfigured,
                clientSecretMissing: app.secret && !secretConfigured,
                configured: missingFields.length === 0,
                missingFields,
                updatedAt: transaction.nowIso,
            };
            keep(transaction, touchConnector(connector, transaction));
            audit(transaction, connector);
            return connector;
        });
    }
}

function declarativeMethods(registry, context) {
    const findDeclarative = (transaction, id) => {
        const connector = findConnector(transaction, id);
        if (!connector.declarativeHttp) {
            throw new CoreError(
                'core_connector_kind_mismatch',
                `The connector ${quotedName(id)} is not a declarative service connector.`);
        }
        return connector;
    };

    registry.change('connector.setDeclarativeCredential', (params, transaction) => {
        const connector = findDeclarative(transaction, params.identifier('connectorId'));
        const credential = secretLine(params, 'credential');
        let aws;
        if (params.has('aws')) {
            const keys = params.nested('aws');
            aws = {
                access_key_id: secretLine(keys, 'access_key_id'),
                secret_access_key: secretLine(keys, 'secret_access_key'),
                session_token: secretLine(keys, 'session_token'),
            };
            keys.finish();
            if (aws.access_key_id === undefined || aws.secret_access_key === undefined) {
                throw invalidParams('"aws" needs "access_key_id" and "secret_access_key".');
            }
        } else {
            params.raw('aws');
        }
        checkRevision(connector, params.optionalText('expectedUpdatedAt', { max: 64 }));
        if ((credential === undefined) === (aws === undefined)) {
            throw invalidParams('Send exactly one of "credential" and "aws".');
        }
        const mode = connector.declarativeHttp.auth?.mode ?? 'none';
        if ((aws !== undefined) !== (mode === 'aws_sigv4')) {
            throw invalidParams(
                mode === 'aws_sigv4' ?
                    'This connector signs its requests with AWS keys: send "aws".' :
                    'This connector takes a "credential", not AWS keys.');
        }
        stageSecret(
            context, transaction, connector.id, 'credential',
            aws === undefined ? credential : JSON.stringify(aws));
        connector.auth = {
            type: connector.declarativeHttp.auth?.mode ?? 'none',
            ...connector.auth,
            secretRef: secretReference(connector.id, 'credential'),
        };
        connector.hasSecret = true;
        delete connector.setupStatus;
        touchConnector(connector, transaction);
        audit(transaction, connector);
        return connector;
    });

    registry.change('connector.clearDeclarativeCredential', (params, transaction) => {
        const connector = findDeclarative(transaction, params.identifier('connectorId'));
        stageSecret(context, transaction, connector.id, 'credential', undefined);
        if (connector.auth) {
            delete connector.auth.secretRef;
        }
        connector.hasSecret = false;
        touchConnector(connector, transaction);
        audit(transaction, connector);
        return connector;
    });
}

const privateKeyForm =
    /^-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----\r?\n[\s\S]+\n-----END [A-Z0-9 ]*PRIVATE KEY-----\s*$/;

// A private key pasted into a one-line field comes without its line breaks, or with spaces
// for them. A key whose body is nothing but base64 gets them back: 70 characters a line for an
// OpenSSH key, 64 for PEM, as ssh-keygen and OpenSSL write them. Anything else (a PEM key with
// headers, say) is left as it is, for the form check to judge.
function restoredPrivateKey(text) {
    if (privateKeyForm.test(text)) {
        return text;
    }
    const match =
        /^\s*-----BEGIN ([A-Z0-9 ]*PRIVATE KEY)-----([\s\S]*?)-----END \1-----\s*$/.exec(text);
    const body = match?.[2].replace(/\s+/g, '');
    if (!match || !body || !/^[A-Za-z0-9+/]+={0,2}$/.test(body)) {
        return text;
    }
    const width = match[1] === 'OPENSSH PRIVATE KEY' ? 70 : 64;
    const lines = [];
    for (let start = 0; start < body.length; start += width) {
        lines.push(body.slice(start, start + width));
    }
    return `-----BEGIN ${match[1]}-----\n${lines.join('\n')}\n-----END ${match[1]}-----\n`;
}

function sshMethods(registry, context) {
    const readSsh = (params) => {
        const ssh = params.nested('ssh');
        const authentication = ssh.identifier('authentication');
        if (authentication !== 'privateKey' && authentication !== 'password') {
            throw invalidParams('Choose a private key or a password to sign in to the SSH server.');
        }
        const connection = ssh.nested('connection');
        const limits = ssh.nested('limits');
        const value = {
            authentication,
            connection: {
                host: readHost(connection, 'host'),
                port: connection.integer('port', 1, 65535),
                user: readUser(connection, 'user'),
                hostKeySha256: readHostKeyFingerprint(connection, 'host_key_sha256'),
            },
            limits: {
                timeoutMs: limits.integer('timeout_ms', 100, 45000),
                outputBytes: limits.integer('output_bytes', 1024, 262144),
            },
        };
        connection.finish();
        limits.finish();
        ssh.finish();
        return value;
    };
    const identity = (ssh) => JSON.stringify([
        ssh?.connection.host, ssh?.connection.port, ssh?.connection.user,
        ssh?.connection.hostKeySha256, ssh?.authentication ?? 'privateKey'
    ]);
    const slotOf = (connector) =>
        connector.ssh?.authentication === 'password' ? 'password' : 'privateKey';

    registry.change('connector.configureSsh', (params, transaction) => {
        const id = newConnectorId(params, 'ssh');
        const name = params.text('name', { max: 200 });
        const category = readDisplayCategory(params);
        const ssh = readSsh(params);
        const expected = params.optionalText('expectedUpdatedAt', { max: 64 });
        const existing = existingOfKind(transaction, id, kinds.ssh);
        if (existing) {
            checkRevision(existing, expected);
        } else if (expected !== undefined) {
            throw conflict(`The connector ${quotedName(id)} no longer exists.`);
        }
        const connector = existing ?? newConnector(kinds.ssh, id, name, transaction);
        if (existing && identity(existing.ssh) !== identity(ssh)) {
            // A key or password belongs to one account on one verified host; it is never
            // offered to another.
            stageSecret(context, transaction, connector.id, 'privateKey', undefined);
            stageSecret(context, transaction, connector.id, 'password', undefined);
        }
        connector.name = name;
        applyDisplayCategory(connector, category);
        connector.ssh = ssh;
        connector.hasSecret = hasSecretSlot(transaction, connector.id, slotOf(connector));
        keep(transaction, touchConnector(connector, transaction));
        audit(transaction, connector);
        return connector;
    });

    const secretSetters = [
        {
            method: 'connector.setSshKey',
            kind: kinds.ssh,
            slot: 'privateKey',
            clear: 'clearKey',
            read: (params) => {
                if (!params.has('key')) {
                    params.raw('key');
                    return undefined;
                }
                const key = params.nested('key');
                const typed = secretText(key, 'private_key');
                const passphraseValue = key.raw('passphrase');
                key.finish();
                const privateKey = typed === undefined ? undefined : restoredPrivateKey(typed);
                if (privateKey === undefined || !privateKeyForm.test(privateKey)) {
                    throw invalidParams(
                        'The private key must be in PEM or OpenSSH form, as ssh-keygen writes it.');
                }
                if (typeof passphraseValue !== 'string' || passphraseValue.length > 1024) {
                    throw invalidParams(
                        'The key\'s passphrase must be a text, empty when the key has none.');
                }
                return JSON.stringify({ privateKey, passphrase: passphraseValue });
            },
        },
        {
            method: 'connector.setSshPassword',
            kind: kinds.ssh,
            slot: 'password',
            clear: 'clearPassword',
            read: (params) => secretLine(params, 'password'),
        },
        {
            method: 'connector.setPostgresPassword',
            kind: kinds.postgres,
            slot: 'password',
            clear: 'clearPassword',
            read: (params) => secretLine(params, 'password'),
        },
    ];
    for (const setter of secretSetters) {
        registry.change(setter.method, (params, transaction) => {
            const connector =
                findConnectorOfKind(transaction, params.identifier('connectorId'), [setter.kind]);
            const expected = params.text('expectedUpdatedAt', { max: 64 });
            const secret = setter.read(params);
            const clear = params.boolean(setter.clear);
            if (clear === (secret !== undefined)) {
                throw invalidParams(
                    clear ? `"${setter.clear}" true cannot come with a new secret.` :
                            `Send the new secret, or "${setter.clear}" true.`);
            }
            checkRevision(connector, expected);
            stageSecret(context, transaction, connector.id, setter.slot, secret);
            const activeSlot = setter.kind === kinds.ssh ? slotOf(connector) : 'password';
            connector.hasSecret = hasSecretSlot(transaction, connector.id, activeSlot);
            if (connector.hasSecret) {
                connector.auth = {
                    ...connector.auth,
                    secretRef: secretReference(connector.id, activeSlot)
                };
            } else {
                delete connector.auth.secretRef;
            }
            delete connector.setupStatus;
            touchConnector(connector, transaction);
            audit(transaction, connector);
            return connector;
        });
    }
}

function postgresMethods(registry, context) {
    const readPostgres = (params) => {
        const block = params.nested('postgresql');
        const connection = block.nested('connection');
        const host = readHost(connection, 'host');
        const value = {
            connection: {
                host,
                port: connection.integer('port', 1, 65535),
                database: connection.text('database', { max: 63 }),
                user: readUser(connection, 'user'),
                tls: connection.identifier('tls'),
            },
            mode: block.identifier('mode'),
            resources: block.has('resources') ?
                objectList(
                    block, 'resources', { max: 200 },
                    (resource) => ({
                        schema: resource.text('schema', { max: 63 }),
                        table: resource.text('table', { max: 63 }),
                        columns: resource.textList('columns', { max: 500, itemMax: 63 }),
                        writableColumns:
                            resource.textList('writable_columns', { max: 500, itemMax: 63 }),
                        operations: resource.identifierList('operations', { max: 10 }),
                    })) :
                (block.raw('resources'), []),
            limits: (() => {
                const limits = block.nested('limits');
                const read = {
                    rows: limits.integer('rows', 1, 10000),
                    resultBytes: limits.integer('result_bytes', 1024, 16 * 1024 * 1024),
                    timeoutMs: limits.integer('timeout_ms', 100, 120000),
                };
                limits.finish();
                return read;
            })(),
        };
        connection.finish();
        block.finish();
        if (!['verify-full', 'disable'].includes(value.connection.tls)) {
            throw invalidParams('Choose verified TLS or no TLS for the database connection.');
        }
        // Passwords and rows travel in the clear without TLS; that is only acceptable on this
        // computer.
        if (value.connection.tls !== 'verify-full' && !loopbackHosts.includes(host)) {
            throw invalidParams(
                'A database on another computer needs verified TLS: without it, passwords and rows would cross the network unencrypted.');
        }
        if (value.mode !== 'raw' && value.mode !== 'scoped') {
            throw invalidParams('Choose raw or scoped access to the database.');
        }
        const known = ['select', 'insert', 'update', 'delete'];
        for (const resource of value.resources) {
            const unknown = resource.operations.find((operation) => !known.includes(operation));
            if (unknown) {
                throw invalidParams(
                    `${quotedName(unknown)} is not a table operation ` +
                        '(select, insert, update, delete).');
            }
            const stray =
                resource.writableColumns.find((column) => !resource.columns.includes(column));
            if (stray) {
                throw invalidParams(
                    `The writable column ${quotedName(stray)} is not among the table's columns.`);
            }
        }
        return value;
    };

    registry.change('connector.configurePostgres', (params, transaction) => {
        const id = newConnectorId(params, 'postgresql');
        const name = params.text('name', { max: 200 });
        const category = readDisplayCategory(params);
        const postgresql = readPostgres(params);
        const password = secretLine(params, 'password');
        const expected = params.optionalText('expectedUpdatedAt', { max: 64 });
        const existing = existingOfKind(transaction, id, kinds.postgres);
        if (existing) {
            checkRevision(existing, expected);
        } else if (expected !== undefined) {
            throw conflict(`The connector ${quotedName(id)} no longer exists.`);
        }
        const connector = existing ?? newConnector(kinds.postgres, id, name, transaction);
        const before = existing && JSON.stringify(existing.postgresql.connection);
        if (before !== undefined && before !== JSON.stringify(postgresql.connection)) {
            // The password belongs to one role on one server.
            stageSecret(context, transaction, connector.id, 'password', undefined);
        }
        connector.name = name;
        applyDisplayCategory(connector, category);
        connector.postgresql = postgresql;
        const allowed = postgresql.mode === 'raw' ? ['postgresql.sql'] : [
            ...new Set(postgresql.resources.flatMap((resource) => resource.operations))
        ].map((operation) => `postgresql.${operation}`);
        setOperations(connector, kinds.postgres.operations, allowed);
        if (password !== undefined) {
            stageSecret(context, transaction, connector.id, 'password', password);
        }
        connector.hasSecret = password !== undefined ||
            (before === JSON.stringify(postgresql.connection) &&
             hasSecretSlot(transaction, connector.id, 'password'));
        if (connector.hasSecret) {
            connector.auth = {
                ...connector.auth,
                secretRef: secretReference(connector.id, 'password')
            };
        } else {
            delete connector.auth.secretRef;
        }
        keep(transaction, touchConnector(connector, transaction));
        audit(transaction, connector);
        return connector;
    });
}

function appleMethods(registry) {
    const appleKinds = { calendar: kinds.appleCalendar, reminders: kinds.appleReminders };
    const grantsOf = (kind, ids) =>
        ids.map((id) => kind === kinds.appleCalendar ? { calendarId: id } : { listId: id });
    const idsOf = (connector, kind) => (connector.constraints[kind.constraint] ??
                                        []).map((grant) => grant.calendarId ?? grant.listId);
    const settingsOf = (connector, kindName) => ({
        connectorId: connector.id,
        kind: kindName,
        name: connector.name,
        resourceIds: idsOf(connector, ownValue(appleKinds, kindName)).sort(),
        revision: connector.updatedAt,
    });
    const kindNameOf = (connector) =>
        connector.manifestId === kinds.appleCalendar.manifestId ? 'calendar' : 'reminders';
    // The reminders agent acts on at most 64 calendars or lists in one request, and a call that
    // names none acts on the whole selection: a larger one could never be listed or searched.
    const maximumSelected = 64;
    const checkedSelection = (kind, ids) => {
        if (ids !== undefined && ids.length > maximumSelected) {
            const noun = kind === kinds.appleCalendar ? 'calendars' : 'reminder lists';
            throw invalidParams(
                `At most ${maximumSelected} ${noun} can be selected on one connection; ` +
                `${ids.length} were.`);
        }
        return ids;
    };

    const save = (transaction, kind, id, name, resourceIds) => {
        const connector = existingOfKind(transaction, id, kind) ??
            newConnector(kind, id, name ?? kind.name, transaction);
        if (name !== undefined) {
            connector.name = name;
        }
        if (resourceIds !== undefined) {
            connector.constraints = {
                ...connector.constraints,
                [kind.constraint]: grantsOf(kind, resourceIds)
            };
        }
        keep(transaction, touchConnector(connector, transaction));
        audit(transaction, connector);
        return connector;
    };

    for (const [method, kind, prefix, key] of [
             [
                 'connector.configureAppleCalendar', kinds.appleCalendar, 'apple-calendar',
                 'calendarIds'
             ],
             [
                 'connector.configureAppleReminders', kinds.appleReminders, 'apple-reminders',
                 'listIds'
             ],
    ]) {
        registry.change(method, (params, transaction) => {
            const id = newConnectorId(params, prefix);
            const name = params.optionalText('name', { max: 200 });
            const resourceIds =
                checkedSelection(kind, params.optionalIdentifierList(key, { max: 500 }));
            const expected = params.optionalText('expectedUpdatedAt', { max: 64 });
            const existing = existingOfKind(transaction, id, kind);
            if (existing) {
                checkRevision(existing, expected);
            } else if (expected !== undefined) {
                throw conflict(`The connector ${quotedName(id)} no longer exists.`);
            }
            return save(transaction, kind, id, name, resourceIds);
        });
    }

    registry.read('connector.appleSettings.get', (params, transaction) => {
        const connector = findConnectorOfKind(
            transaction, params.identifier('connectorId'), Object.values(appleKinds));
        return settingsOf(connector, kindNameOf(connector));
    });

    registry.change('connector.appleSettings.save', (params, transaction) => {
        const id = params.identifier('connectorId');
        const kindName = params.identifier('kind');
        const kind = ownValue(appleKinds, kindName);
        if (!kind) {
            throw invalidParams('"kind" must be "calendar" or "reminders".');
        }
        // Kept exactly as typed: the editor compares its draft with what it reads back.
        params.text('name', { max: 200 });
        const name = params.raw('name');
        const resourceIds =
            checkedSelection(kind, params.identifierList('resourceIds', { max: 500 }));
        const expected = params.text('expectedRevision', { max: 64 });
        const existing = existingOfKind(transaction, id, kind);
        if (expected === 'new' && existing) {
            throw conflict(`A connection with the id ${quotedName(id)} exists already.`);
        }
        if (expected !== 'new') {
            if (!existing) {
                throw conflict(`The connection ${quotedName(id)} no longer exists.`);
            }
            checkRevision(existing, expected);
        }
        if (expected === 'new') {
            checkConnectorId(id);
        }
        return settingsOf(save(transaction, kind, id, name, resourceIds), kindName);
    });

    // Without a stored policy the catalogue's defaults hold, as they do for the agent's calls.
    const policyOf = (config, profile, connector) => {
        const policy = profile.connectorOperationPolicies.find(
                           (entry) => entry.connectorId === connector.id) ??
            profile.connectorPolicyDrafts.find((entry) => entry.connectorId === connector.id);
        return policy ??
            defaultConnectorPolicy(
                   connector, config.rateLimitDefaults?.connector ?? rateLimitDefaults.connector);
    };
    const accessOf = (transaction, profile, connector) => {
        const enabled = profile.connectorIds.includes(connector.id);
        const policy = policyOf(transaction.config, profile, connector);
        const revision = crypto.createHash('sha256')
                             .update(JSON.stringify([enabled, policy]))
                             .digest('hex')
                             .slice(0, 24);
        return { connectorId: connector.id, profileId: profile.id, enabled, policy, revision };
    };
    const findApple = (transaction, params) => findConnectorOfKind(
        transaction, params.identifier('connectorId'), Object.values(appleKinds));

    registry.read('connector.appleAccess.get', (params, transaction) => {
        const connector = findApple(transaction, params);
        const profile = findProfile(transaction, params.identifier('profileId'));
        return accessOf(transaction, profile, connector);
    });

    registry.change('connector.appleAccess.save', (params, transaction) => {
        const connector = findApple(transaction, params);
        const profile = findProfile(transaction, params.identifier('profileId'));
        const expected = params.text('expectedRevision', { max: 64 });
        const enabled = params.boolean('enabled');
        const policyParams = params.nested('policy');
        const denied = policyParams.identifierList('denied_operations');
        const approval = policyParams.identifierList('approval_required_operations');
        const limit = policyParams.nested('rate_limit');
        const rateLimit = {
            enabled: limit.boolean('enabled'),
            units: limit.integer('units', 1, 1000000),
            windowSeconds: limit.integer('window_seconds', 1, 2592000),
        };
        limit.finish();
        policyParams.finish();
        const known = new Set(connector.operationCatalog.map((operation) => operation.id));
        for (const operation of [...denied, ...approval]) {
            if (!known.has(operation)) {
                throw invalidParams(
                    `${quotedName(operation)} is not an operation of this connection.`);
            }
        }
        if (expected !== accessOf(transaction, profile, connector).revision) {
            throw conflict('The profile\'s access to this connection changed since it was read.');
        }
        const policy = {
            connectorId: connector.id,
            // An operation both denied and needing approval is denied.
            deniedOperations: denied,
            approvalRequiredOperations: approval.filter((operation) => !denied.includes(operation)),
            rateLimit,
        };
        profile.connectorOperationPolicies = profile.connectorOperationPolicies.filter(
            (entry) => entry.connectorId !== connector.id);
        profile.connectorPolicyDrafts =
            profile.connectorPolicyDrafts.filter((entry) => entry.connectorId !== connector.id);
        if (enabled) {
            addUnique(profile.connectorIds, connector.id);
            removeValue(profile.deniedConnectorIds, connector.id);
            profile.connectorOperationPolicies.push(policy);
        } else {
            removeValue(profile.connectorIds, connector.id);
            // Kept for when access is switched on again.
            profile.connectorPolicyDrafts.push(policy);
        }
        profile.updatedAt = transaction.nowIso;
        transaction.auditDetails = { connectorId: connector.id, accessProfileId: profile.id };
        return accessOf(transaction, profile, connector);
    });
}

// The saved configuration as the owner may export it: what the connector is and how it is
// reached, never a secret (references and flags only).
function configurationOf(connector) {
    const configuration = {
        id: connector.id,
        name: connector.name,
        manifestId: connector.manifestId,
        runtime: connector.runtime,
        displayCategory: connector.displayCategory,
        auth: { type: connector.auth?.type },
        requiresSecret: connector.requiresSecret,
        hasSecret: connector.hasSecret,
        allowedOperations: connector.allowedOperations,
        constraints: connector.constraints,
        declarativeHttp: connector.declarativeHttp,
        mcp: connector.mcp && {
            connection: connector.mcp.connection,
            toolAccessMode: connector.mcp.toolAccessMode,
            tools: connector.mcp.tools.map((tool) => tool.definition.name),
        },
        postgresql: connector.postgresql,
        ssh: connector.ssh,
        oauthApp: connector.oauthApp && {
            clientId: connector.oauthApp.clientId,
            redirectUri: connector.oauthApp.redirectUri,
            clientSecretConfigured: connector.oauthApp.clientSecretRef !== undefined,
        },
        createdAt: connector.createdAt,
        updatedAt: connector.updatedAt,
    };
    return JSON.stringify(configuration, null, 2);
}

function register(registry, context) {
    serviceMethods(registry, context);
    declarativeMethods(registry, context);
    sshMethods(registry, context);
    postgresMethods(registry, context);
    appleMethods(registry, context);

    registry.change('connector.remove', (params, transaction) => {
        const connector = findConnector(transaction, params.identifier('connectorId'));
        removeConnector(context, transaction, connector);
        audit(transaction, connector);
        return null;
    });

    registry.read(
        'connector.configurationJson',
        (params, transaction) =>
            configurationOf(findConnector(transaction, params.identifier('connectorId'))));

    registry.read('connector.logo.get', (params, transaction) => {
        const connector = findConnector(transaction, params.identifier('connectorId'));
        const bytes = connector.logoId ? context.logos.read(connector.logoId) : undefined;
        return bytes ? { id: connector.logoId, pngBase64: bytes.toString('base64') } : null;
    });

    registry.change('connector.logo.set', (params, transaction) => {
        const connector = findConnector(transaction, params.identifier('connector_id'));
        if (!params.has('expected_logo_id')) {
            throw invalidParams('"expected_logo_id" must be sent (null when there was no logo).');
        }
        const expected = params.optionalIdentifier('expected_logo_id') ?? null;
        const png = params.raw('png_base64');
        const url = params.optionalText('url', { max: 2048 });
        const remove = params.optionalBoolean('remove') ?? false;
        if ([png !== undefined, url !== undefined, remove].filter(Boolean).length !== 1) {
            throw invalidParams('Send exactly one of "png_base64", "url" and "remove" true.');
        }
        const bytes = png === undefined ? undefined : checkedLogo(png, 'png_base64');
        if (expected !== (connector.logoId ?? null)) {
            throw conflict('The connector\'s logo changed since it was read.');
        }
        if (url !== undefined) {
            throw outsideServices('fetch a logo from an address');
        }
        if (connector.logoId) {
            context.logos.discardAfter(transaction, connector.logoId);
            delete connector.logoId;
        }
        if (bytes) {
            connector.logoId = context.logos.stage(transaction, bytes);
        }
        touchConnector(connector, transaction);
        audit(transaction, connector, { logoId: connector.logoId ?? null });
        return { logoId: connector.logoId ?? null };
    });
}

function outsideServices(what) {
    return new CoreError(
        'core_outside_service_unreachable',
        `This build runs Quorvel's development core, which reaches nothing outside this computer, so it cannot ${what}. A full build of Quorvel can.`);
}

module.exports = {
    register,
    outsideServices,
    configurationOf
};
