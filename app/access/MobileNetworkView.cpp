/*
 * Lets the owner set and switch on the endpoint of the mobile API, with a link to the page that
 * manages its credentials. The form holds the values being edited; load() fills it from the
 * model's state, and applyEndpoint() sends it back as a settings update. Each state change renews
 * the service status through stateInstalled(), but the form is reloaded only when the stored
 * enabled flag differs from the last one seen, so other changes do not overwrite edits.
 */
#include "app/access/MobileNetworkView.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "app/access/AccessPageParts.h"
#include "app/access/EndpointForm.h"
#include "app/model/AppModel.h"
#include "app/ui/ContentCard.h"
#include "app/ui/Page.h"
#include "app/ui/Tasks.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::access {

// The form starts switched off on the loopback address and keeps these values until load() finds a
// state.
MobileNetworkView::MobileNetworkView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model),
      m_form(new EndpointForm({QStringLiteral("Mobile API endpoint"), QStringLiteral("/api"),
                               QStringLiteral("A valid human/mobile credential is still required."),
                               true},
                              {false, QStringLiteral("127.0.0.1"), 37374, QStringLiteral("/api")}))
{
    auto* manage =
        headerButton(QStringLiteral("Manage Mobile Credentials"), QStringLiteral("person.2"), this);
    manage->setObjectName(QStringLiteral("manageMobileCredentials"));
    connect(manage, &QPushButton::clicked, this, [navigate = context.navigate] {
        if (navigate) {
            navigate(ui::AppDestination::humanProfiles);
        }
    });

    m_form->setObjectName(QStringLiteral("mobileEndpoint"));
    m_form->onSwitchFlipped = [this] { applyEndpoint(); };
    m_form->onExposureChosen = [this] { applyEndpoint(); };
    m_form->onApply = [this] { applyEndpoint(); };
    QPointer<AppModel> model = m_model;
    // Captures the guarded model and not the page, so a copy request after the model has gone does
    // nothing.
    m_form->onCopyURL = [model](const QString& url) {
        if (model) {
            model->copyToClipboard(url);
        }
    };
    // Takes a copy of the handler, so it must come after onCopyURL is set; earlier it would copy
    // an empty one.
    m_form->onCopyAddress = m_form->onCopyURL;

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(10);
    column->addWidget(new ui::ContentCard(m_form));
    column->addStretch(1);

    auto* page = new ui::Page(
        context.model,
        ui::Page::Options{QStringLiteral("Mobile API"),
                          QStringLiteral("Expose the human-control API on a chosen local or "
                                         "private-network endpoint"),
                          false, manage, body, ui::Page::Body::verticalScroll});
    ui::hostPage(this, page);

    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { stateInstalled(); });
        // Seeded before the first stateInstalled(), which would otherwise see a change and load a
        // second time.
        if (const StateSnapshot state = m_model->state()) {
            m_seenEnabled = state->networkAccess.mobileApi.enabled;
        }
    }
    load();
    stateInstalled();
}

void MobileNetworkView::stateInstalled()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    m_form->setService(state ? &state->localServices.mobileApi : nullptr);
    const std::optional<bool> enabled =
        state ? std::optional<bool>(state->networkAccess.mobileApi.enabled) : std::nullopt;
    // Losing the state stores none, so the next one is loaded even if its flag is the same as
    // before.
    if (enabled != m_seenEnabled) {
        m_seenEnabled = enabled;
        load();
    }
}

void MobileNetworkView::load()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    if (!state) {
        return;
    }
    const core_client::MobileNetworkAccess& mobile = state->networkAccess.mobileApi;
    m_form->setValues({mobile.enabled, QString::fromStdString(mobile.http.host), mobile.http.port,
                       QString::fromStdString(mobile.http.path)});
}

void MobileNetworkView::applyEndpoint()
{
    if (!m_model) {
        return;
    }
    // Read now: a queued apply sends the form as it stood at its press.
    const EndpointForm::Values& form = m_form->values();
    using core_client::JSONValue;
    // The form's switch is sent as it stands, since no separate gate limits this endpoint on the
    // page.
    JSONValue::Object mobile{{"enabled", JSONValue(form.enabled)},
                             {"http", JSONValue(m_form->httpSettings())}};
    JSONValue update(JSONValue::Object{{"mobileApi", JSONValue(std::move(mobile))}});
    ui::startTask(this, m_model->setNetworkAccess(std::move(update)),
                  [this](bool applied) { m_form->reloadAfterApply(applied, [this] { load(); }); });
}

} // namespace quorvel::app::access
