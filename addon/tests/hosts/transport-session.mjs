// Host: drives the broker transport through the steps given as JSON in argv[2] and prints, as
// one JSON line, everything it saw: the texts delivered to onMessage and onError (in order)
// and what each step threw.
//   {"do": "start"} | {"do": "send", "text": …} | {"do": "close"}
//   {"do": "waitMessages", "count": n} | {"do": "waitErrors", "count": n}
//   {"do": "waitEvent", "event": name}
//   {"do": "call", "id": id, "text": request}: sends the request until its response is not
//     "core_not_authenticated" (the broker takes requests of the client that started the core
//     only a moment after it pushed the ready event); refused attempts are not recorded
// The script ends by itself once its steps are done: it does not keep the event loop busy, so
// a transport that was not released would keep the process alive.

const module = { exports: {} };
process.dlopen(module, process.env.QUORVEL_ADDON);
const addon = module.exports;

const steps = JSON.parse(process.argv[2]);
const seen = { messages: [], errors: [], thrown: [] };
let wake = null;
const onMessage = (text) => {
    seen.messages.push(text);
    wake?.();
};
const onError = (text) => {
    seen.errors.push(text);
    wake?.();
};

async function until(condition) {
    while (!condition()) {
        await new Promise((resolve) => (wake = resolve));
    }
}

for (const [index, step] of steps.entries()) {
    try {
        if (step.do === 'start') {
            addon.start(onMessage, onError);
        } else if (step.do === 'send') {
            addon.send(step.text);
        } else if (step.do === 'close') {
            addon.close();
        } else if (step.do === 'waitMessages') {
            await until(() => seen.messages.length >= step.count);
        } else if (step.do === 'waitErrors') {
            await until(() => seen.errors.length >= step.count);
        } else if (step.do === 'waitEvent') {
            await until(() => seen.messages.some((text) => JSON.parse(text).event === step.event));
        } else if (step.do === 'call') {
            for (;;) {
                addon.send(step.text);
                const isAnswer = (text) => {
                    const message = JSON.parse(text);
                    return message.type === 'response' && message.id === step.id;
                };
                await until(() => seen.messages.some(isAnswer));
                const index = seen.messages.findIndex(isAnswer);
                if (JSON.parse(seen.messages[index]).error?.code !== 'core_not_authenticated') {
                    break;
                }
                seen.messages.splice(index, 1);
            }
        }
    } catch (error) {
        seen.thrown.push({ step: index, message: error.message });
    }
}
process.on('exit', () => process.stdout.write(JSON.stringify(seen) + '\n'));
