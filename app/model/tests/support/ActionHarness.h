#pragma once

// A model over the scripted client for the action tests: each method answers from a script (a
// queue of replies, the last one repeated), "core.state.get" answers with the harness's state,
// and every call is kept as its wire name and parameters, so a test compares the whole exchange
// as parsed JSON.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QTest>

#include "app/model/AppModel.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/model/tests/support/ScriptedCoreClient.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/platform/tests/support/VirtualClock.h"

namespace quorvel::app::testing {

class ActionHarness final
{
public:
    using Reply = ScriptedCoreClient::Reply;

    explicit ActionHarness(std::shared_ptr<FolderChooser> folderChooser = {},
                           std::optional<QStringList> urlSchemes = std::nullopt)
    {
        auto client = std::make_unique<ScriptedCoreClient>();
        m_client = client.get();
        m_client->responder = [this](const ScriptedCoreClient::Call& call) -> std::optional<Reply> {
            if (m_heldMethods.count(call.method) > 0) {
                return std::nullopt;
            }
            auto found = m_script.find(call.method);
            if (found == m_script.end() || found->second.empty()) {
                if (call.method == core_client::CoreMethod::coreStateGet) {
                    return stateJSON;
                }
                return core_client::JSONValue(nullptr);
            }
            Reply reply = found->second.front();
            if (found->second.size() > 1) {
                found->second.pop_front();
            }
            return reply;
        };
        platform = std::make_shared<platform::testing::RecordingPlatformServices>();
        clock = std::make_shared<platform::testing::VirtualClock>();
        AppModel::Options options{
            std::move(client), std::make_unique<FakeRemindersAgentService>(), platform, clock, {}};
        if (urlSchemes) {
            options.urlSchemes = *urlSchemes;
        }
        model = std::make_unique<AppModel>(std::move(options));
        model->setFolderChooser(std::move(folderChooser));
    }

    ~ActionHarness()
    {
        for (int round = 0; round < 20 && m_client->heldCount() > 0; ++round) {
            m_client->answerHeld(0, core_client::CoreError::brokerClosed());
            platform::testing::settle();
        }
        model.reset();
        platform::testing::settle();
    }

    // Replies for a method, in order; the last one answers every later call.
    void script(core_client::CoreMethod method, std::vector<Reply> replies)
    {
        m_script[method] = std::deque<Reply>(replies.begin(), replies.end());
    }

    // Calls of the method wait until the test answers them through client().
    void hold(core_client::CoreMethod method) { m_heldMethods.insert(method); }
    ScriptedCoreClient& client() { return *m_client; }

    // Installs the harness's state through a refresh and forgets the calls made so far.
    void installState()
    {
        run(model->refresh());
        m_callsBefore = m_client->calls().size();
    }

    template <typename T> std::optional<T> run(QCoro::Task<T> task)
    {
        auto outcome = std::make_shared<std::optional<T>>();
        [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
            into->emplace(co_await running);
        }(std::move(task), outcome);
        platform::testing::settle();
        return *outcome;
    }

    bool run(QCoro::Task<void> task)
    {
        auto finished = std::make_shared<bool>(false);
        [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
            co_await running;
            *into = true;
        }(std::move(task), finished);
        platform::testing::settle();
        return *finished;
    }

    // The calls since installState(), as "method params-as-compact-JSON" lines.
    QStringList exchange() const
    {
        QStringList lines;
        const auto& calls = m_client->calls();
        for (std::size_t i = m_callsBefore; i < calls.size(); ++i) {
            lines.append(line(calls[i].method, calls[i].params));
        }
        return lines;
    }

    // The expected line for a method and its parameters written as JSON text (key order and
    // spacing do not matter: the text is parsed and written again).
    static QString expected(core_client::CoreMethod method, const char* paramsJSON)
    {
        auto parsed = core_client::JSONValue::decode(paramsJSON);
        if (!parsed) {
            return QStringLiteral("<unparsable expectation> ") + QString::fromUtf8(paramsJSON);
        }
        return line(method, *parsed);
    }

    static QString line(core_client::CoreMethod method, const core_client::JSONValue& params)
    {
        foundation::JsonWriteOptions options;
        options.sortedKeys = true;
        auto text = params.encode(options);
        return QString::fromUtf8(core_client::wireName(method).data(),
                                 static_cast<qsizetype>(core_client::wireName(method).size())) +
               QLatin1Char(' ') +
               (text ? QString::fromStdString(*text) : QStringLiteral("<unencodable>"));
    }

    QString marker() const
    {
        return model->state() ? QString::fromStdString(model->state()->status.configPath)
                              : QString();
    }

    static Reply failure(const char* code, const char* message)
    {
        return core_client::CoreError{code, message, std::nullopt};
    }

    static core_client::JSONValue stateNamed(std::string marker)
    {
        StateFixture fixture;
        fixture.marker = std::move(marker);
        return fixture.json();
    }

    static core_client::JSONValue json(const char* text)
    {
        auto parsed = core_client::JSONValue::decode(text);
        return parsed ? std::move(*parsed) : core_client::JSONValue();
    }

    core_client::JSONValue stateJSON = StateFixture{}.json();
    std::shared_ptr<platform::testing::RecordingPlatformServices> platform;
    std::shared_ptr<platform::testing::VirtualClock> clock;
    std::unique_ptr<AppModel> model;

private:
    ScriptedCoreClient* m_client = nullptr; // owned by the model
    std::map<core_client::CoreMethod, std::deque<Reply>> m_script;
    std::set<core_client::CoreMethod> m_heldMethods;
    std::size_t m_callsBefore = 0;
};

// A table row's action: runs it on the harness and gives its Bool, or nothing for actions
// that return nothing.
using Invoke = std::function<std::optional<bool>(ActionHarness&)>;

template <typename Action> Invoke returningNothing(Action action)
{
    return [action](ActionHarness& h) -> std::optional<bool> {
        h.run(action(*h.model));
        return std::nullopt;
    };
}

template <typename Action> Invoke returningBool(Action action)
{
    return [action](ActionHarness& h) -> std::optional<bool> {
        return h.run(action(*h.model)).value_or(false);
    };
}

} // namespace quorvel::app::testing
