'use strict';

// The Apple Calendar and Reminders methods that ask macOS (through the EventKit agent) rather
// than the core's own state. They go through the transport addon; the agent's data passes
// through unchanged, since its snake_case keys are what the app decodes.

function register(registry, { addon }) {
    registry.async('connector.appleAuthorizationStatus', (params) => {
        const kind = params.identifier('kind');
        return () => addon.agent(
                   kind === 'calendar' ? 'eventKitCalendarAuthorizationStatus' :
                                         'remindersAgentAuthorizationStatus');
    });
    const withoutParameters = {
        'connector.requestAppleCalendarAccess': 'eventKitCalendarRequestAccess',
        'connector.discoverAppleCalendars': 'eventKitCalendarDiscover',
        'connector.requestAppleRemindersAccess': 'remindersAgentRequestAccess',
        'connector.discoverAppleReminderLists': 'remindersAgentDiscoverLists',
    };
    for (const [method, agentFunction] of Object.entries(withoutParameters)) {
        registry.async(method, () => () => addon.agent(agentFunction));
    }
}

module.exports = { register };
