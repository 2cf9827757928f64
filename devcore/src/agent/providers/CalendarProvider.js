'use strict';

// The calendar and reminders tools' provider: the call goes through the addon to the
// reminders agent, whose data is the tool's text and whose coded refusals are the tool error.

const { maximumResultBytes } = require('../mcp/ServerPool');
const { runApple } = require('../../methods/AppleTools');
const { Refusal } = require('../Refusal');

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
