#pragma once

// Reaches the private frames of AppModel that the actions of later modules build on, so that
// tests can drive them before those actions exist.

#include "app/model/AppModel.h"

namespace quorvel::app::testing {

class AppModelProbe final
{
public:
    static QCoro::Task<bool> run(AppModel& model, std::function<QCoro::Task<void>()> body)
    {
        return model.run(std::move(body));
    }
    static void showStatus(AppModel& model, const QString& text) { model.showStatus(text); }
    static void revealToken(AppModel& model, QString title, QString token)
    {
        model.revealToken(std::move(title), std::move(token));
    }
    static std::uint64_t stateRevision(const AppModel& model) { return model.m_stateRevision; }
    static std::size_t lockWaiters(const AppModel& model) { return model.m_lock.waiterCount(); }
    template <typename T>
    static QCoro::Task<T> request(AppModel& model, core_client::CoreMethod method,
                                  core_client::JSONValue::Object params)
    {
        return model.request<T>(method, std::move(params));
    }
    static QCoro::Task<void> refetchState(AppModel& model) { return model.refetchState(); }
    static RemindersAgentManaging& remindersAgentService(AppModel& model)
    {
        return *model.m_remindersAgentService;
    }
};

} // namespace quorvel::app::testing
