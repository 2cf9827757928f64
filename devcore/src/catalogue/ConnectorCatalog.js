'use strict';

// The kinds of connector the core configures, and the operations each offers. An operation is
// [id, title, description, capability, category, sensitivity, approvalDefault]; writes that
// reach other people or change data need approval unless the owner says otherwise.

function operations(rows) {
    return rows.map(([id, title, description, capability, category, sensitivity, approval]) => ({
                        id,
                        title,
                        description,
                        capability,
                        category,
                        sensitivity,
                        approvalDefault: approval,
                    }));
}

const kinds = Object.freeze({
    fastmail: {
        manifestId: 'fastmail-jmap',
        runtime: 'native',
        authType: 'bearerToken',
        name: 'Fastmail',
        requiresSecret: true,
        operations: operations([
            [
                'fastmail.mail.search', 'Search mail', 'Search messages in the granted mailboxes',
                'read', 'mail', 'medium', false
            ],
            [
                'fastmail.mail.read', 'Read mail', 'Read a message in a granted mailbox', 'read',
                'mail', 'medium', false
            ],
            [
                'fastmail.mail.draft', 'Draft mail', 'Save a draft in a granted mailbox', 'write',
                'mail', 'medium', true
            ],
        ]),
    },
    linear: {
        manifestId: 'linear-graphql',
        runtime: 'native',
        authType: 'bearerToken',
        name: 'Linear',
        requiresSecret: true,
        operations: operations([
            [
                'linear.issues.search', 'Search issues', 'Search issues', 'read', 'issues', 'low',
                false
            ],
            [
                'linear.issues.read', 'Read issue', 'Read an issue and its comments', 'read',
                'issues', 'low', false
            ],
            [
                'linear.issues.create', 'Create issue', 'Create an issue', 'write', 'issues',
                'medium', true
            ],
            [
                'linear.issues.comment', 'Comment on issue', 'Add a comment to an issue', 'write',
                'issues', 'medium', true
            ],
        ]),
    },
    gmail: {
        manifestId: 'gmail-rest',
        runtime: 'native',
        authType: 'oauth2',
        name: 'Gmail',
        requiresSecret: true,
        operations: operations([
            [
                'gmail.messages.search', 'Search mail', 'Search messages with the granted labels',
                'read', 'mail', 'medium', false
            ],
            [
                'gmail.messages.read', 'Read mail', 'Read a message with a granted label', 'read',
                'mail', 'medium', false
            ],
            ['gmail.drafts.create', 'Draft mail', 'Save a draft', 'write', 'mail', 'medium', true],
        ]),
    },
    slack: {
        manifestId: 'slack-web-api',
        runtime: 'native',
        authType: 'oauth2',
        name: 'Slack',
        requiresSecret: true,
        operations: operations([
            [
                'slack.conversations.history', 'Read channel', 'Read messages of a granted channel',
                'read', 'messages', 'medium', false
            ],
            [
                'slack.messages.search', 'Search messages', 'Search messages in granted channels',
                'read', 'messages', 'medium', false
            ],
            [
                'slack.messages.post', 'Post message', 'Post a message to a granted channel',
                'write', 'messages', 'high', true
            ],
        ]),
    },
    appleCalendar: {
        manifestId: 'apple-calendar-eventkit',
        runtime: 'eventkit',
        authType: 'none',
        name: 'Calendar',
        requiresSecret: false,
        constraint: 'appleCalendars',
        operations: operations([
            [
                'calendar.events.list', 'List events', 'List events of the granted calendars',
                'read', 'calendar', 'medium', false
            ],
            [
                'calendar.events.search', 'Search events', 'Search events of the granted calendars',
                'read', 'calendar', 'medium', false
            ],
            [
                'calendar.events.read', 'Read event', 'Read one event', 'read', 'calendar',
                'medium', false
            ],
            [
                'calendar.events.create', 'Create event', 'Create an event', 'write', 'calendar',
                'medium', true
            ],
            [
                'calendar.events.update', 'Change event', 'Change an event', 'write', 'calendar',
                'medium', true
            ],
            [
                'calendar.events.delete', 'Delete event', 'Delete an event', 'write', 'calendar',
                'high', true
            ],
        ]),
    },
    appleReminders: {
        manifestId: 'apple-reminders-eventkit',
        runtime: 'eventkit',
        authType: 'none',
        name: 'Reminders',
        requiresSecret: false,
        constraint: 'appleReminderLists',
        operations: operations([
            [
                'reminders.lists.list', 'List reminder lists', 'List the granted reminder lists',
                'read', 'reminders', 'low', false
            ],
            [
                'reminders.search', 'Search reminders', 'Search reminders of the granted lists',
                'read', 'reminders', 'medium', false
            ],
            [
                'reminders.create', 'Create reminder', 'Create a reminder', 'write', 'reminders',
                'medium', true
            ],
            [
                'reminders.complete', 'Complete reminder', 'Mark a reminder done or not done',
                'write', 'reminders', 'medium', true
            ],
        ]),
    },
    ssh: {
        manifestId: 'ssh',
        runtime: 'ssh',
        authType: 'ssh',
        name: 'SSH host',
        requiresSecret: true,
        operations: operations([
            [
                'ssh.exec', 'Run command', 'Run a command on the host', 'write', 'commands', 'high',
                true
            ],
        ]),
    },
    postgres: {
        manifestId: 'postgresql',
        runtime: 'postgresql',
        authType: 'password',
        name: 'PostgreSQL',
        requiresSecret: true,
        operations: operations([
            [
                'postgresql.select', 'Read rows', 'Read rows of the granted tables', 'read',
                'database', 'medium', false
            ],
            [
                'postgresql.insert', 'Insert rows', 'Insert rows into the granted tables', 'write',
                'database', 'medium', true
            ],
            [
                'postgresql.update', 'Update rows', 'Update granted columns', 'write', 'database',
                'medium', true
            ],
            [
                'postgresql.delete', 'Delete rows', 'Delete rows of the granted tables', 'write',
                'database', 'high', true
            ],
            [
                'postgresql.sql', 'Run SQL', 'Run SQL under the database role (raw mode)', 'write',
                'database', 'high', true
            ],
        ]),
    },
    mcp: {
        manifestId: 'mcp-server',
        runtime: 'mcp',
        authType: 'none',
        name: 'MCP server',
        requiresSecret: false,
        operations: [],
    },
});

function kindOfManifest(manifestId) {
    return Object.values(kinds).find((kind) => kind.manifestId === manifestId);
}

// The policy that holds for a connector a profile keeps no policy for: nothing denied, the
// operations the connector's catalogue marks as needing approval, and the owner's default rate
// limit for connectors. The access answer shows it and the agent's calls are decided by it, so
// that what the owner sees, and saves, is what was in force.
function defaultConnectorPolicy(connector, rateLimit) {
    return {
        connectorId: connector.id,
        deniedOperations: [],
        approvalRequiredOperations: (connector.operationCatalog ?? [])
                                        .filter((entry) => entry.approvalDefault === true)
                                        .map((entry) => entry.id),
        rateLimit: {...rateLimit },
    };
}

module.exports = {
    kinds,
    kindOfManifest,
    defaultConnectorPolicy,
};
