'use strict';

// The calendar and reminders tools of a granted calendar or reminders connector: one tool per
// operation of its catalogue, run by the reminders agent through the transport addon (see
// agent/providers/CalendarProvider.js). The input schemas carry the agent's own request limits,
// so an agent learns them from the listing, and the arguments are checked against them here.
// Every call is confined to the calendars or lists the owner selected on the connector: an
// identifier outside them is refused before the agent is asked, and a call that names none acts
// on all of them. What the agent answers is passed on as it is; its coded refusals become the
// call's tool error with their code.

const { kinds } = require('./ConnectorCatalog');
const { hasOwnKey, ownValue } = require('../OwnKeys');
const { quotedName } = require('../QuotedName');

const maximumIdentifiers = 64;
const maximumIdentifierBytes = 512;
const maximumEventIdentifierBytes = 2048;
const maximumDateBytes = 128;
const maximumQueryBytes = 4096;
const maximumTitleBytes = 4096;
const maximumNotesBytes = 65536;
const maximumUrlBytes = 4096;
const maximumResults = 200;

// Plain schema pieces; the byte bounds are UTF-8 bytes, which the character counts of a schema
// can only approximate, so they are stated in the descriptions and checked here.
const text = (bytes, description) => ({
    type: 'string',
    maxLength: bytes,
    description: `${description} (at most ${bytes} bytes)`,
});
const optionalText = (bytes, description) =>
    ({...text(bytes, description), type: ['string', 'null'] });
const timestamp = (description) => text(
    maximumDateBytes,
    `${description}: an ISO 8601 date-time with an offset, or a yyyy-MM-dd day for an ` +
        'all-day event');
// A bound of a searched range: a day stands for its start in the owner's time zone.
const rangeBound = (description) => text(
    maximumDateBytes,
    `${description}: an ISO 8601 date-time with an offset, or a yyyy-MM-dd day (its start in ` +
        'the owner\'s time zone)');
const limit = {
    type: 'integer',
    minimum: 1,
    maximum: maximumResults,
    description: `The most results to return, 1 to ${maximumResults}.`,
};
const rangeNote = 'The range from start_at to end_at is positive and at most 366 days. A ' +
    'search examines at most 10,000 occurrences (an event spanning several days counts once a ' +
    'day); when the answer says truncated: true, narrow the range and ask again for each part.';
const eventFields = {
    title: text(maximumTitleBytes, 'The title'),
    notes: optionalText(maximumNotesBytes, 'Notes'),
    location: optionalText(4096, 'The location'),
    url: optionalText(maximumUrlBytes, 'An absolute URL'),
    start_at: timestamp('The start'),
    end_at: timestamp('The end'),
    all_day: { type: 'boolean', description: 'Whether the event lasts whole days.' },
    time_zone: optionalText(
        4096,
        'An IANA time zone, such as "Europe/Berlin": required for a timed event, and null for ' +
            'an all-day event'),
};

// One entry per catalogue operation: the agent function, the input schema (without the
// selection keys, which are added per connector), and how the agent's payload is made.
const calendarOperations = {
    'calendar.events.list': {
        agentFunction: 'eventKitCalendarSearch',
        description: `List the events of the selected calendars in a time range. ${rangeNote}`,
        properties: { start_at: rangeBound('The start'), end_at: rangeBound('The end'), limit },
        required: ['start_at', 'end_at', 'limit'],
        scope: 'subset',
    },
    'calendar.events.search': {
        agentFunction: 'eventKitCalendarSearch',
        description: `Search the events of the selected calendars in a time range for a text. ${
            rangeNote}`,
        properties: {
            query: text(maximumQueryBytes, 'The text to look for'),
            start_at: rangeBound('The start'),
            end_at: rangeBound('The end'),
            limit,
        },
        required: ['query', 'start_at', 'end_at', 'limit'],
        scope: 'subset',
    },
    'calendar.events.read': {
        agentFunction: 'eventKitCalendarRead',
        description: 'Read one event by its id.',
        properties: { event_id: text(maximumEventIdentifierBytes, 'The event\'s id') },
        required: ['event_id'],
        scope: 'all',
    },
    'calendar.events.create': {
        agentFunction: 'eventKitCalendarCreate',
        description: 'Create an event in one of the selected calendars. A timed event needs a ' +
            'time_zone; an all-day event takes yyyy-MM-dd days (the end exclusive) and ' +
            'time_zone null.',
        properties: eventFields,
        required: ['calendar_id', 'title', 'start_at', 'end_at', 'all_day', 'time_zone'],
        scope: 'one',
    },
    'calendar.events.update': {
        agentFunction: 'eventKitCalendarUpdate',
        description: 'Change one event (one occurrence); a field set to null is emptied. To ' +
            'change its time, give start_at, end_at, all_day and time_zone together (time_zone ' +
            'required for a timed event, null for an all-day one).',
        properties: {
            event_id: text(maximumEventIdentifierBytes, 'The event\'s id'),
            changes: {
                type: 'object',
                properties: eventFields,
                additionalProperties: false,
                description: 'The fields to change.',
            },
        },
        required: ['event_id', 'changes'],
        scope: 'all',
    },
    'calendar.events.delete': {
        agentFunction: 'eventKitCalendarDelete',
        description: 'Delete one event (one occurrence).',
        properties: { event_id: text(maximumEventIdentifierBytes, 'The event\'s id') },
        required: ['event_id'],
        scope: 'all',
    },
};

const reminderOperations = {
    'reminders.lists.list': {
        agentFunction: 'remindersAgentListLists',
        description: 'List the selected reminder lists.',
        properties: {},
        required: [],
        scope: 'none',
    },
    'reminders.search': {
        agentFunction: 'remindersAgentSearch',
        description: 'Search the reminders of the selected lists. A cancelled reminder counts ' +
            'as completed.',
        properties: {
            query: optionalText(maximumQueryBytes, 'The text to look for'),
            completed: {
                type: 'string',
                enum: ['any', 'completed', 'incomplete'],
                description: 'Which reminders: "any" (the default), "completed" or "incomplete".',
            },
            limit,
        },
        required: ['limit'],
        scope: 'subset',
    },
    'reminders.create': {
        agentFunction: 'remindersAgentCreate',
        description: 'Create a reminder in one of the selected lists.',
        properties: {
            title: text(maximumTitleBytes, 'The title'),
            notes: optionalText(maximumNotesBytes, 'Notes'),
            due_at: optionalText(
                maximumDateBytes,
                'When it is due: an ISO 8601 date-time with "Z" or an offset. A day alone ' +
                    '(yyyy-MM-dd) is not accepted here; it appears only in answers, for a ' +
                    'reminder due on a day without a time of day'),
            url: optionalText(maximumUrlBytes, 'An absolute URL'),
            priority: { type: ['integer', 'null'], minimum: 0, maximum: 9, description: '0 to 9.' },
        },
        required: ['list_id', 'title'],
        scope: 'one',
    },
    'reminders.complete': {
        agentFunction: 'remindersAgentComplete',
        description: 'Mark a reminder of the selected lists done or not done. A cancelled ' +
            'reminder reads as done; marking it not done reopens it.',
        properties: {
            reminder_id: text(maximumIdentifierBytes, 'The reminder\'s id'),
            completed: { type: 'boolean', description: 'Done (true) or not done (false).' },
        },
        required: ['reminder_id', 'completed'],
        scope: 'all',
    },
};

// The kind of an Apple connector: its operations, the key of its selection in the agent's
// requests ("calendar_ids"/"list_ids") and of one selected item ("calendar_id"/"list_id").
const appleKinds = [
    {
        kind: kinds.appleCalendar,
        operations: calendarOperations,
        many: 'calendar_ids',
        one: 'calendar_id',
        noun: 'calendar',
    },
    {
        kind: kinds.appleReminders,
        operations: reminderOperations,
        many: 'list_ids',
        one: 'list_id',
        noun: 'reminder list',
    },
];

function appleKindOf(connector) {
    return appleKinds.find((entry) => entry.kind.manifestId === connector.manifestId);
}

// The calendars or lists the owner selected on the connector.
function selectionOf(connector, apple) {
    return (connector.constraints?.[apple.kind.constraint] ?? [])
        .map((grant) => grant.calendarId ?? grant.listId)
        .filter((id) => typeof id === 'string');
}

// The operation ids of the connector the agent may be offered: those the connector allows, and
// none while nothing is selected.
function appleOperationIds(connector) {
    const apple = appleKindOf(connector);
    if (!apple || selectionOf(connector, apple).length === 0) {
        return [];
    }
    const allowed = new Set(connector.allowedOperations ?? []);
    return Object.keys(apple.operations).filter((id) => allowed.has(id));
}

// The input schema of an operation on `connector`.
function inputSchemaOf(connector, operationId) {
    const apple = appleKindOf(connector);
    const operation = ownValue(apple.operations, operationId);
    const selection = selectionOf(connector, apple);
    const properties = { ...operation.properties };
    if (operation.scope === 'subset') {
        properties[apple.many] = {
            type: 'array',
            items: { type: 'string', enum: selection },
            minItems: 1,
            maxItems: maximumIdentifiers,
            description: `Some of the selected ${apple.noun}s; all of them when left out.`,
        };
    } else if (operation.scope === 'one') {
        properties[apple.one] = {
            type: 'string',
            enum: selection,
            description: `The selected ${apple.noun} to write to.`,
        };
    }
    return {
        type: 'object',
        properties,
        required: operation.required,
        additionalProperties: false,
    };
}

// Why a value does not fit its schema, or undefined. Only the forms the schemas above use.
function misfit(schema, value, label) {
    const types = [schema.type ?? 'object'].flat();
    const typeOf = value === null ? 'null' :
        Array.isArray(value) ? 'array' :
        Number.isInteger(value) ? 'integer' :
        typeof value;
    if (!types.includes(typeOf) && !(typeOf === 'integer' && types.includes('number'))) {
        return `"${label}" must be ${types.join(' or ')}.`;
    }
    if (typeOf === 'string') {
        if (schema.maxLength !== undefined && Buffer.byteLength(value, 'utf8') > schema.maxLength) {
            return `"${label}" is longer than ${schema.maxLength} bytes.`;
        }
        if (schema.enum && !schema.enum.includes(value)) {
            return `"${label}" must be one of ${schema.enum.join(', ')}.`;
        }
    }
    if (typeOf === 'integer' && (value < (schema.minimum ?? -Infinity) ||
                                 value > (schema.maximum ?? Infinity))) {
        return `"${label}" must be from ${schema.minimum} to ${schema.maximum}.`;
    }
    if (typeOf === 'array') {
        if (value.length < (schema.minItems ?? 0) || value.length > (schema.maxItems ?? Infinity)) {
            return `"${label}" must hold ${schema.minItems} to ${schema.maxItems} entries.`;
        }
        for (const [index, item] of value.entries()) {
            const wrong = misfit(schema.items, item, `${label}[${index}]`);
            if (wrong) {
                return wrong;
            }
        }
    }
    if (typeOf === 'object') {
        for (const key of schema.required ?? []) {
            if (!hasOwnKey(value, key)) {
                return `"${label === '' ? key : `${label}.${key}`}" is required.`;
            }
        }
        for (const [key, item] of Object.entries(value)) {
            const inner = label === '' ? key : `${label}.${key}`;
            // The agent names the key: only the schema's own properties are arguments.
            const property = ownValue(schema.properties, key);
            if (!property) {
                return `There is no argument ${quotedName(inner)}.`;
            }
            const wrong = misfit(property, item, inner);
            if (wrong) {
                return wrong;
            }
        }
    }
    return undefined;
}

// Why `args` of the operation are refused ({code, message}), or undefined: arguments that do not
// fit the schema, or a calendar or list outside the selection (checked before the schema's own
// list of them, to name the refusal).
function refusalOfArguments(connector, operationId, args) {
    const apple = appleKindOf(connector);
    const selection = selectionOf(connector, apple);
    const many = ownValue(args, apple.many);
    const named = [ownValue(args, apple.one), ...(Array.isArray(many) ? many : [])]
                      .filter((id) => typeof id === 'string');
    const outside = named.find((id) => !selection.includes(id));
    if (outside !== undefined) {
        return {
            code: 'core_resource_not_granted',
            message:
                `The ${apple.noun} ${quotedName(outside.slice(0, 512))} is not selected on ` +
                'the connector.',
        };
    }
    const wrong = misfit(inputSchemaOf(connector, operationId), args, '');
    return wrong === undefined ? undefined : { code: 'core_invalid_params', message: wrong };
}

// The request the agent gets for a call with checked `args`.
function agentPayloadOf(connector, operationId, args) {
    const apple = appleKindOf(connector);
    const operation = ownValue(apple.operations, operationId);
    const selection = selectionOf(connector, apple);
    const payload = { ...args };
    switch (operation.scope) {
    case 'none':
        return undefined;
    case 'subset':
        payload[apple.many] = ownValue(args, apple.many) ?? selection;
        break;
    default:
        payload[apple.many] = selection;
    }
    if (operationId === 'reminders.search') {
        payload.completed ??= 'any';
    }
    if (operationId === 'reminders.create') {
        delete payload.list_ids;
    }
    return payload;
}

function appleOperationTitle(connector, operationId) {
    return (connector.operationCatalog ?? []).find((entry) => entry.id === operationId)?.title ??
        operationId;
}

module.exports = {
    agentPayloadOf,
    appleKindOf,
    appleOperationIds,
    appleOperationTitle,
    inputSchemaOf,
    refusalOfArguments,
    agentFunctionOf: (connector, operationId) =>
        ownValue(appleKindOf(connector).operations, operationId).agentFunction,
    operationDescription: (connector, operationId) =>
        ownValue(appleKindOf(connector).operations, operationId).description,
    selectionOf: (connector) => selectionOf(connector, appleKindOf(connector)),
};
