/*
 * Shows a newly issued token in a dialog and offers buttons that copy it, alone or wrapped in a
 * client configuration. The constructor lays out the labels and wires the buttons; the two
 * configuration buttons exist only when the token's title mentions MCP. Each click takes its text
 * from the stored token and hands it to the model marked as secret. The HTTP button also depends
 * on the model's state, so updateHttpButton() runs once at construction and again on each
 * stateChanged().
 */
#include "app/shell/TokenRevealSheet.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/TokenConfigurations.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/Theme.h"

namespace quorvel::app::shell {

// The sheet holds its own token, so what it shows and copies does not follow later changes in the
// model. Labels and buttons are made without a parent; the layout installed on the dialog adopts
// them, and the dialog then deletes them.
TokenRevealSheet::TokenRevealSheet(AppModel* model, RevealedToken token, QString bridgePath,
                                   QWidget* parent, QString bridgeDataHome)
    : QDialog(parent), m_model(model), m_token(std::move(token)),
      m_bridgePath(std::move(bridgePath)), m_bridgeDataHome(std::move(bridgeDataHome)),
      m_copyToken(new QPushButton(QStringLiteral("Copy token"))),
      m_done(new QPushButton(QStringLiteral("Done")))
{
    setWindowTitle(m_token.title);
    setFixedWidth(680);

    auto* title = new QLabel;
    title->setTextFormat(Qt::PlainText);
    title->setText(m_token.title);
    QFont titleFont = ui::textStyleFont(ui::TextStyle::title2, font());
    titleFont.setBold(true);
    title->setFont(titleFont);

    auto* explanation = new QLabel(QStringLiteral(
        "Copy this token now. Quorvel stores only its hash and cannot show it again."));
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);
    QPalette explanationPalette = explanation->palette();
    explanationPalette.setColor(QPalette::WindowText,
                                ui::semanticColor(ui::SemanticColor::secondary, palette()));
    explanation->setPalette(explanationPalette);

    auto* tokenLabel = new QLabel;
    tokenLabel->setObjectName(QStringLiteral("tokenText"));
    tokenLabel->setTextFormat(Qt::PlainText);
    tokenLabel->setText(m_token.token);
    tokenLabel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Selecting by hand still works when the model is gone and the copy buttons do nothing.
    tokenLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    tokenLabel->setWordWrap(true);
    tokenLabel->setMargin(8);
    tokenLabel->setAutoFillBackground(true);
    QPalette tokenPalette = tokenLabel->palette();
    tokenPalette.setColor(QPalette::Window,
                          ui::semanticColor(ui::SemanticColor::quaternaryFill, palette()));
    tokenLabel->setPalette(tokenPalette);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_copyToken);
    // The title's wording decides: "mcp" in any case creates both configuration buttons and the
    // note, any other title leaves all three pointers null. Later code relies on the three being
    // set or null together.
    if (m_token.title.contains(QStringLiteral("MCP"), Qt::CaseInsensitive)) {
        m_copyStdio = new QPushButton(QStringLiteral("Copy stdio config"));
        m_copyHttp = new QPushButton(QStringLiteral("Copy HTTP config"));
        buttons->addWidget(m_copyStdio);
        buttons->addWidget(m_copyHttp);
        m_httpNote = new QLabel(QStringLiteral(
            "Nothing listens at the HTTP address yet: the core's MCP HTTP endpoint is not "
            "running. Agents on this computer connect with the stdio config."));
        m_httpNote->setObjectName(QStringLiteral("httpConfigNote"));
        m_httpNote->setTextFormat(Qt::PlainText);
        m_httpNote->setWordWrap(true);
        m_httpNote->setPalette(explanationPalette);
        m_httpNote->hide();
    }
    buttons->addWidget(m_done);
    // Push buttons in a dialog are auto-default, so a focused one would take the Return key.
    // Turning that off leaves Return to Done.
    for (auto* button : {m_copyToken, m_copyStdio, m_copyHttp}) {
        if (button) {
            button->setAutoDefault(false);
        }
    }
    m_done->setDefault(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addWidget(title);
    column->addWidget(explanation);
    column->addWidget(tokenLabel);
    column->addLayout(buttons);
    if (m_httpNote) {
        column->addWidget(m_httpNote);
    }

    connect(m_copyToken, &QPushButton::clicked, this, [this] {
        if (m_model) {
            m_model->copyToClipboard(m_token.token,
                                     platform::PlatformServices::ClipboardContent::secret);
        }
    });
    if (m_copyStdio) {
        connect(m_copyStdio, &QPushButton::clicked, this, [this] {
            if (m_model) {
                m_model->copyToClipboard(stdioConfiguration(),
                                         platform::PlatformServices::ClipboardContent::secret);
            }
        });
        connect(m_copyHttp, &QPushButton::clicked, this, [this] {
            // The address is read again at the click, because the configuration must carry the
            // current one.
            if (m_model && !httpUrl().isEmpty()) {
                m_model->copyToClipboard(httpConfiguration(),
                                         platform::PlatformServices::ClipboardContent::secret);
            }
        });
        if (m_model) {
            connect(m_model, &AppModel::stateChanged, this, [this] { updateHttpButton(); });
        }
        // Must come after the note has joined the layout: showing a label without a parent would
        // open it as a window of its own.
        updateHttpButton();
    }
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    // "Done" is the owner's word that the token is kept; Escape and the close button ask first.
    ui::CloseGuard::install(this, {.kind = ui::CloseGuard::Kind::secretShownOnce});
}

QString TokenRevealSheet::httpUrl() const
{
    if (!m_model || !m_model->state()) {
        return {};
    }
    return QString::fromStdString(m_model->state()->localServices.mcpHttp.displayUrl);
}

QString TokenRevealSheet::stdioConfiguration() const
{
    // The qualifier is needed: the bare name would find this member, which takes no arguments and
    // hides the free function.
    return shell::stdioConfiguration(m_bridgePath, m_token.token, m_bridgeDataHome);
}

QString TokenRevealSheet::httpConfiguration() const
{
    // Only a missing model or state gives an empty string. A state with an empty address still
    // yields a text, which is why the click handler tests httpUrl() first.
    if (!m_model || !m_model->state()) {
        return {};
    }
    return shell::httpConfiguration(httpUrl(), m_token.token);
}

void TokenRevealSheet::updateHttpButton()
{
    if (m_copyHttp) {
        m_copyHttp->setEnabled(!httpUrl().isEmpty());
    }
    // The button is enabled only for a non-empty address, which httpUrl() gives only with a live
    // model and state. The isEnabled() test therefore has to stand before the dereference.
    if (m_httpNote) {
        // Offered with an address, but nothing serves it: said beside the button.
        const bool idle =
            m_copyHttp->isEnabled() && !m_model->state()->localServices.mcpHttp.running;
        m_httpNote->setVisible(idle);
        m_copyHttp->setToolTip(idle ? m_httpNote->text() : QString());
    }
}

} // namespace quorvel::app::shell
