#pragma once

// State for the connector form suites: a StateFixture whose connectors get further members
// (written as the core sends them, snake_case JSON) merged in by id, and the exchange without the
// state re-reads, so a row lists only what a form sent.

#include <map>
#include <string>

#include <QStringList>

#include "app/model/tests/support/ActionHarness.h"
#include "app/model/tests/support/StateFixture.h"
#include "core_client/JSONValue.h"

namespace quorvel::app::connectors::testing {

// `fields` maps a connector id to a JSON object text whose members replace or add to that
// connector's.
inline core_client::JSONValue
stateWithConnectorFields(const app::testing::StateFixture& fixture,
                         const std::map<std::string, std::string>& fields)
{
    using core_client::JSONValue;
    const JSONValue base = fixture.json();
    JSONValue::Object state = *base.objectValue();
    JSONValue::Array connectors = *state.at("connectors").arrayValue();
    for (JSONValue& connector : connectors) {
        JSONValue::Object object = *connector.objectValue();
        const auto found = fields.find(*object.at("id").stringValue());
        if (found != fields.end()) {
            const auto extra = JSONValue::decode(found->second);
            if (extra && extra->objectValue()) {
                for (const auto& [key, value] : *extra->objectValue()) {
                    object[key] = value;
                }
            }
        }
        connector = JSONValue(std::move(object));
    }
    state["connectors"] = JSONValue(std::move(connectors));
    return JSONValue(std::move(state));
}

// The calls since the state was installed, without "core.state.get".
inline QStringList sentRequests(const app::testing::ActionHarness& actions)
{
    QStringList lines;
    for (const QString& line : actions.exchange()) {
        if (!line.startsWith(QStringLiteral("core.state.get "))) {
            lines.append(line);
        }
    }
    return lines;
}

} // namespace quorvel::app::connectors::testing
