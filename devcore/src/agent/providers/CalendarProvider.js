'use strict';

// The calendar and reminders tools' provider: the call goes through the addon to the
// reminders agent, whose data is the tool's text and whose coded refusals are the tool error.

const { agentFunctionOf, agentPayloadOf, selectionOf } = require('../../catalogue/AppleTools');
const { Refusal } = require('../Refusal');
const { maximumResultBytes } = require('./ServerPool');

// Runs a checked call through the addon; the agent's data, confined to the selection where the
// agent's own request names no selection.
async function runApple(addon, connector, operationId, args) {
    const data = await addon.agent(
        agentFunctionOf(connector, operationId), agentPayloadOf(connector, operationId, args));
    if (operationId === 'reminders.lists.list' && Array.isArray(data)) {
        const selection = selectionOf(connector);
        return data.filter((list) => selection.includes(list?.id));
    }
    return data;
}

class CalendarProvider {
    constructor(addon) {
        this.addon = addon;
    }

    async run({ connector, operationId, arguments: args }) {
        const data = await runApple(this.addon, connector, operationId, args);
        const text = JSON.stringify(data);
        if (Buffer.byteLength(text, 'utf8') > maximumResultBytes) {
            throw new Refusal(
                'core_result_too_large',
                `The result is larger than ${maximumResultBytes} bytes; ask for fewer.`);
        }
        return { content: [{ type: 'text', text }] };
    }
}

module.exports = { CalendarProvider };
