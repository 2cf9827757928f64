'use strict';

// The parameters of each core method, as "quorvel-cli --help METHOD" shows them: name, whether
// the core requires it, its JSON type, one line on what it is, and for an id, the member of
// core.state.get's result whose records' "id" it takes. Written by hand; a test of the command
// line runs every method against the core and fails when a handler reads a parameter missing
// here, or when one named here is not read.

// Lists of core.state.get, by what their records are.
const profiles = 'accessProfiles';
const connectors = 'connectors';

function required(name, type, about, ids) {
    return { name, type, required: true, about, ...(ids ? { ids } : {}) };
}

function optional(name, type, about, ids) {
    return { name, type, required: false, about, ...(ids ? { ids } : {}) };
}

const profileId = required('profileId', 'id', 'the agent profile', profiles);
const connectorId = required('connectorId', 'id', 'the connector', connectors);
const newConnectorId =
    optional('connectorId', 'id', 'the connector to change; a new one when absent', connectors);
const connectorName = optional('name', 'text', 'the connector\'s name');
const expectedUpdatedAt = optional(
    'expectedUpdatedAt', 'text', 'the connector\'s "updatedAt" as last read; refused if it moved');
const displayCategory =
    optional('displayCategory', 'text', 'the category the app files the connector under');
const rateLimit = required(
    'rateLimit', 'object',
    '{"enabled": true/false, "units": 1…1000000, "windowSeconds": 1…2592000}');
const operationLists = [
    required('deniedOperations', 'id list', 'operation ids the agent may not run'),
    required('approvalRequiredOperations', 'id list', 'operation ids the owner must approve'),
];
const schedule = required(
    'schedule', 'object', '{"rrule": "FREQ=…", "dtstart": "…", "timezone": "Area/City"}');
const taskId = required('taskId', 'id', 'the task', 'tasks');
const scheduledTaskId = required('taskId', 'id', 'the scheduled task', 'scheduledTasks');
const requestId = required('requestId', 'id', 'the approval request', 'approvals');
const pairingId =
    required('requestId', 'id', 'the pairing request, as pairing.begin answered it');
const service = required('service', 'text', '"mobileApi" or "mcpHttp"');
const credentialId = (list) => required('credentialId', 'id', 'the credential', list);
const setupSource = 'what to grant: {"kind": "sample"}, {"kind": "root", "id": …} or ' +
    '{"kind": "connector", "id": …}';
const secretSetter = (secret) => [
    connectorId,
    required('expectedUpdatedAt', 'text', 'the connector\'s "updatedAt" as last read'),
    secret,
];
const oauthApp = [
    newConnectorId,
    connectorName,
    optional('clientId', 'text or null', 'the OAuth app\'s client id; null clears it'),
    optional('redirectUri', 'text or null', 'the OAuth app\'s redirect URI; null clears it'),
];
const outsideDiscovery = [connectorId];
const signIn = [newConnectorId, connectorName];

const coreParameters = new Map([
    ['core.ping', []],
    ['core.capabilities', []],
    ['core.state.get', [
        optional('timeZone', 'text', 'the caller\'s time zone (Area/City), for dates shown'),
    ]],
    ['core.inboxCounts.get', []],
    ['core.shutdown', []],
    ['network.set', [
        required('update', 'object',
                 'by group ("mcp", "mobileApi", …), the switches and "http" endpoint to change'),
    ]],
    ['localService.start', [
        service,
        required('host', 'text', 'host name or IP address to listen on, such as 127.0.0.1'),
        required('port', 'whole number', 'port from 1 to 65535'),
        required('path', 'text', 'path of the service, starting with "/"'),
    ]],
    ['localService.stop', [service]],
    ['pairing.begin', [required('url', 'text', 'the pairing link (quorvel://pair?…)')]],
    ['pairing.decline', [pairingId]],
    ['pairing.approve', [
        pairingId,
        required('setup', 'object', `{"profileId": …, "name": …, "source": …}; source is ${
            setupSource.slice('what to grant: '.length)}`),
    ]],
    ['setup.enableLocalStdio', []],
    ['setup.firstRequest', [
        profileId,
        required('sourceKind', 'text', '"root" or "connector"'),
        required('sourceId', 'id', 'the folder or connector the request used'),
    ]],
    ['setup.readOnly', [
        required('profileId', 'id', 'the id of the read-only agent profile to make'),
        required('name', 'text', 'the profile\'s name'),
        required('source', 'object', setupSource),
    ]],
    ['setup.issueCredential', [
        required('id', 'id', 'the new credential\'s id'),
        required('name', 'text', 'the credential\'s name'),
        required('accessProfileId', 'id', 'the agent profile it acts as', profiles),
        optional('replaceCredentialId', 'id', 'a credential this one replaces (revoked)',
                 'accessCredentials'),
    ]],
    ['root.addRead', [
        required('path', 'text', 'absolute path of the folder agents may read'),
        optional('name', 'text', 'the name shown for it'),
    ]],
    ['root.addBrain', [
        required('path', 'text', 'absolute path of the folder agents may write notes to'),
        optional('name', 'text', 'the name shown for it'),
    ]],
    ['root.remove', [required('rootId', 'id', 'the folder', 'roots')]],
    ['profile.create', [
        optional('id', 'id', 'the new profile\'s id; made from its name when absent'),
        required('name', 'text', 'the profile\'s name'),
        optional('rootIds', 'id list', 'folders to grant', 'roots'),
        optional('connectorIds', 'id list', 'connectors to grant', connectors),
        optional('workspaceIds', 'id list', 'workspaces to grant', 'workspaces'),
    ]],
    ['profile.update', [profileId, required('name', 'text', 'the profile\'s new name')]],
    ['profile.remove', [profileId]],
    ['profile.grantRoot', [profileId, required('rootId', 'id', 'the folder', 'roots')]],
    ['profile.revokeRoot', [profileId, required('rootId', 'id', 'the folder', 'roots')]],
    ['profile.grantConnector', [profileId, connectorId]],
    ['profile.revokeConnector', [profileId, connectorId]],
    ['profile.grantWorkspace',
     [profileId, required('workspaceId', 'id', 'the workspace', 'workspaces')]],
    ['profile.revokeWorkspace',
     [profileId, required('workspaceId', 'id', 'the workspace', 'workspaces')]],
    ['profile.setConnectorOperationPolicy',
     [profileId, connectorId, ...operationLists, rateLimit]],
    ['profile.setRootOperationPolicy', [
        profileId, required('rootId', 'id', 'the folder', 'roots'), ...operationLists, rateLimit,
    ]],
    ['profile.setRateLimit', [profileId, rateLimit]],
    ['profile.setConfigurationMode', [
        profileId,
        optional('enabled', 'true/false', 'switches Configuration Mode on or off'),
        optional('allowedOperations', 'id list', 'Configuration Mode operations allowed'),
        optional('expirationMode', 'text', '"timed" or "manual"'),
        optional('localServerConnectorIds', 'id list', 'local MCP servers it may change',
                 connectors),
    ]],
    ['credential.create', [
        required('name', 'text', 'the credential\'s name'),
        required('accessProfileId', 'id', 'the agent profile it acts as', profiles),
    ]],
    ['credential.revoke', [credentialId('accessCredentials')]],
    ['humanProfile.create', [
        required('name', 'text', 'the person\'s name'),
        required('role', 'text', '"admin", "operator" or "viewer"'),
        required('workspaceIds', 'id list', 'workspaces the person sees', 'workspaces'),
    ]],
    ['humanProfile.update', [
        required('profileId', 'id', 'the person\'s profile', 'humanProfiles'),
        required('name', 'text', 'the person\'s name'),
        required('role', 'text', '"admin", "operator" or "viewer"'),
        required('workspaceIds', 'id list', 'workspaces the person sees', 'workspaces'),
    ]],
    ['humanCredential.create', [
        required('name', 'text', 'the credential\'s name'),
        required('humanProfileId', 'id', 'the person\'s profile', 'humanProfiles'),
    ]],
    ['humanCredential.revoke', [credentialId('humanCredentials')]],
    ['connector.appleSettings.get', [connectorId]],
    ['connector.appleSettings.save', [
        connectorId,
        required('kind', 'text', '"calendar" or "reminders"'),
        required('name', 'text', 'the connector\'s name'),
        required('resourceIds', 'id list', 'the calendars or reminder lists granted'),
        required('expectedRevision', 'text', 'the "revision" appleSettings.get answered'),
    ]],
    ['connector.appleAccess.get', [connectorId, profileId]],
    ['connector.appleAccess.save', [
        connectorId,
        profileId,
        required('expectedRevision', 'text', 'the "revision" appleAccess.get answered'),
        required('enabled', 'true/false', 'whether the profile may use the connector'),
        required('policy', 'object',
                 '{"denied_operations": […], "approval_required_operations": […], ' +
                     '"rate_limit": {…}}'),
    ]],
    ['connector.appleAuthorizationStatus', [required('kind', 'text', '"calendar" or "reminders"')]],
    ['connector.configurationJson', [connectorId]],
    ['connector.logo.get', [connectorId]],
    ['connector.logo.set', [
        required('connector_id', 'id', 'the connector', connectors),
        required('expected_logo_id', 'id or null', 'the logo id last read; null when none'),
        optional('png_base64', 'text', 'a PNG image, base64'),
        optional('url', 'text', 'a web address to take the logo from'),
        optional('remove', 'true/false', 'removes the logo'),
    ]],
    ['connector.configureFastmail', [
        newConnectorId, connectorName,
        required('apiToken', 'text', 'a Fastmail API token'),
        optional('mailboxGrants', 'object list', '[{"account_id": …, "mailbox_id": …}]'),
        expectedUpdatedAt,
    ]],
    ['connector.configureLinear', [
        newConnectorId, connectorName, required('apiToken', 'text', 'a Linear API key'),
        expectedUpdatedAt,
    ]],
    ['connector.configureGmail', [
        newConnectorId, connectorName, required('accessToken', 'text', 'a Gmail access token'),
        required('labelGrants', 'object list', '[{"label_id": …}]'), expectedUpdatedAt,
    ]],
    ['connector.configureSlack', [
        newConnectorId, connectorName, required('accessToken', 'text', 'a Slack access token'),
        required('channelGrants', 'object list', '[{"channel_id": …, "team_id": …}]'),
        expectedUpdatedAt,
    ]],
    ['connector.configureAppleCalendar', [
        newConnectorId, connectorName,
        optional('calendarIds', 'id list', 'the calendars granted'), expectedUpdatedAt,
    ]],
    ['connector.requestAppleCalendarAccess', []],
    ['connector.discoverAppleCalendars', []],
    ['connector.configureAppleReminders', [
        newConnectorId, connectorName,
        optional('listIds', 'id list', 'the reminder lists granted'), expectedUpdatedAt,
    ]],
    ['connector.configureSsh', [
        newConnectorId,
        required('name', 'text', 'the connector\'s name'),
        displayCategory,
        required('ssh', 'object', 'host, port, user, host key and how to sign in'),
        expectedUpdatedAt,
    ]],
    ['connector.setSshKey', [
        ...secretSetter(optional('key', 'object', '{"private_key": …, "passphrase": …}')),
        required('clearKey', 'true/false', 'removes the stored key'),
    ]],
    ['connector.setSshPassword', [
        ...secretSetter(optional('password', 'text', 'the password')),
        required('clearPassword', 'true/false', 'removes the stored password'),
    ]],
    ['connector.configurePostgres', [
        newConnectorId,
        required('name', 'text', 'the connector\'s name'),
        displayCategory,
        required('postgresql', 'object', 'connection, mode, resources and limits'),
        optional('password', 'text', 'the database password'),
        expectedUpdatedAt,
    ]],
    ['connector.setPostgresPassword', [
        ...secretSetter(optional('password', 'text', 'the password')),
        required('clearPassword', 'true/false', 'removes the stored password'),
    ]],
    ['connector.discoverPostgres', [connectorId]],
    ['connector.configureMcp', [
        newConnectorId,
        required('name', 'text', 'the connector\'s name'),
        required('authType', 'text', '"none", "bearerToken" or "oauth2"'),
        required('connection', 'object',
                 '{"transport": "http", "url": …} or a local command to start'),
        displayCategory,
        optional('credential', 'text', 'the bearer token'),
        expectedUpdatedAt,
    ]],
    ['connector.discoverMcp', [connectorId]],
    ['connector.reviewMcp', [
        connectorId,
        required('reviewFingerprint', 'text', 'the fingerprint discoverMcp answered'),
        required('accessMode', 'text', 'how the tools are offered to agents'),
        required('tools', 'object list', '[{"name": …, "fingerprint": …}] of the tools kept'),
    ]],
    ['connector.reviewLocalMcpLaunch', [
        connectorId,
        required('fingerprint', 'text', 'the fingerprint of the launch reviewed'),
        required('approved', 'true/false', 'whether the local server may be started'),
    ]],
    ['connector.connectMcpOAuth', [connectorId]],
    ['connector.connectDeclarativeOAuth', [connectorId]],
    ['connector.cancelDeclarativeOAuth', [connectorId]],
    ['connector.setDeclarativeCredential', [
        connectorId,
        required('credential', 'text', 'the service\'s credential'),
        optional('aws', 'object', '{"access_key_id": …, "secret_access_key": …, ' +
                     '"session_token": …}'),
        expectedUpdatedAt,
    ]],
    ['connector.clearDeclarativeCredential', [connectorId]],
    ['connector.setGmailOAuthApp', [
        ...oauthApp,
        optional('clientSecret', 'text', 'the OAuth app\'s client secret'),
        optional('clearClientSecret', 'true/false', 'removes the stored client secret'),
    ]],
    ['connector.setSlackOAuthApp', oauthApp],
    ['connector.connectGmailOAuth', signIn],
    ['connector.connectSlackOAuth', signIn],
    ['connector.requestAppleRemindersAccess', []],
    ['connector.remove', [connectorId]],
    ['connector.testFastmail', [connectorId]],
    ['connector.testLinear', [connectorId]],
    ['connector.testGmail', [connectorId]],
    ['connector.testSlack', [connectorId]],
    ['connector.discoverFastmailMailboxes', outsideDiscovery],
    ['connector.discoverGmailLabels', outsideDiscovery],
    ['connector.discoverAppleReminderLists', []],
    ['connector.discoverSlackConversations', outsideDiscovery],
    ['audit.recent', [
        optional('limit', 'whole number', 'how many events, 1 to 1000 (250 when absent)'),
        optional('query', 'object', 'a search: text, decision, profileId and more'),
    ]],
    ['approval.approve', [requestId]],
    ['approval.decline', [requestId, optional('reason', 'text', 'why, shown to the agent')]],
    ['approval.cancel', [requestId]],
    ['workspace.create', [
        required('title', 'text', 'the workspace\'s title'),
        optional('labels', 'text list', 'labels'),
        optional('description', 'text', 'what it is for'),
        optional('githubRepoUrl', 'text', 'its repository\'s web address'),
        optional('githubRepoFullName', 'text', 'its repository as owner/name'),
        optional('localPathHint', 'text', 'where its files are on this computer'),
        optional('rootId', 'id', 'a folder it works in', 'roots'),
    ]],
    ['workspace.update', [
        required('workspaceId', 'id', 'the workspace', 'workspaces'),
        optional('title', 'text', 'the workspace\'s title'),
        optional('labels', 'text list', 'labels'),
        optional('description', 'text or null', 'what it is for; null clears it'),
        optional('githubRepoUrl', 'text or null', 'its repository\'s web address'),
        optional('githubRepoFullName', 'text or null', 'its repository as owner/name'),
        optional('localPathHint', 'text or null', 'where its files are on this computer'),
        optional('rootId', 'id or null', 'a folder it works in; null clears it', 'roots'),
    ]],
    ['workspace.remove', [required('workspaceId', 'id', 'the workspace', 'workspaces')]],
    ['task.create', [
        required('title', 'text', 'the task\'s title'),
        optional('description', 'text', 'what is to be done'),
        optional('workspaceId', 'id', 'the workspace it belongs to', 'workspaces'),
    ]],
    ['task.claim', [taskId]],
    ['task.complete', [taskId, optional('completionNote', 'text', 'what was done')]],
    ['task.fail', [taskId, optional('failureReason', 'text', 'why it failed')]],
    ['task.cancel', [taskId, optional('reason', 'text', 'why it was cancelled')]],
    ['statusUpdates.markRead', [
        required('updateIds', 'id list', 'the status updates read', 'statusUpdates'),
    ]],
    ['scheduledTask.create', [
        required('accessProfileId', 'id', 'the agent profile it runs under', profiles),
        optional('workspaceId', 'id', 'the workspace it belongs to', 'workspaces'),
        required('title', 'text', 'the task\'s title'),
        required('prompt', 'text', 'what the agent is asked to do'),
        required('enabled', 'true/false', 'whether it runs'),
        schedule,
    ]],
    ['scheduledTask.update', [
        scheduledTaskId,
        required('accessProfileId', 'id', 'the agent profile it runs under', profiles),
        optional('workspaceId', 'id or null', 'the workspace it belongs to; null clears it',
                 'workspaces'),
        required('title', 'text', 'the task\'s title'),
        required('prompt', 'text', 'what the agent is asked to do'),
        required('enabled', 'true/false', 'whether it runs'),
        schedule,
    ]],
    ['scheduledTask.remove', [scheduledTaskId]],
    ['scheduledTaskRun.complete', [
        required('runId', 'id', 'the run', 'scheduledTaskRuns'),
        optional('completionNote', 'text', 'what was done'),
    ]],
    ['scheduledTaskRun.fail', [
        required('runId', 'id', 'the run', 'scheduledTaskRuns'),
        optional('failureReason', 'text', 'why it failed'),
    ]],
]);

module.exports = { coreParameters };
