/*
 * Builds the small widgets and strings that the access pages have in common, each function
 * standing alone with no state kept between calls. Widgets come back for the caller to place in a
 * layout, and a revocation is handed to a confirmation sheet whose answer decides whether the
 * caller's action runs. The text helpers go together: the sample environment quotes its data home
 * through the shell quoting below, while the integer parser and the port formatter both follow the
 * user's default locale.
 */
#include "app/access/AccessPageParts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>

#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Theme.h"

namespace quorvel::app::access {

QPushButton* headerButton(const QString& title, const QString& symbol, QWidget* parent)
{
    auto* button = new QPushButton(ui::buttonTitle(title), parent);
    // The symbol is sized to the button's font and painted once with the colour and pixel ratio of
    // this moment; nothing here redraws it later.
    const int size = QFontMetrics(button->font()).height();
    button->setIcon(QIcon(ui::symbolPixmap(
        symbol, size, button->palette().color(QPalette::ButtonText), button->devicePixelRatioF())));
    button->setAccessibleName(title);
    return button;
}

void confirmCredentialRevoke(QWidget* parent, const QString& credentialName,
                             const QString& consequence, std::function<void()> revoke)
{
    ui::Confirmation confirmation;
    confirmation.title = QStringLiteral("Revoke this credential?");
    confirmation.text = QStringLiteral("Revoke the credential \u201C") +
                        ui::isolated(ui::visibleName(credentialName)) + QStringLiteral("\u201D?");
    confirmation.informativeText =
        consequence + QStringLiteral(" A revoked credential cannot be used again.");
    confirmation.confirmTitle = QStringLiteral("Revoke");
    confirmation.destructive = true;
    // The callback owns `revoke`, so it does not depend on this call's parameter still being
    // alive. An empty function is skipped, since calling one would throw.
    ui::confirm(parent, confirmation, parent, [revoke = std::move(revoke)](bool confirmed) {
        if (confirmed && revoke) {
            revoke();
        }
    });
}

QLabel* noteLabel(const QString& text)
{
    QLabel* label = ui::plainLabel(text);
    label->setWordWrap(true);
    ui::setTextStyle(label, ui::TextStyle::caption);
    ui::setTextColor(label, ui::SemanticColor::secondary);
    return label;
}

QLabel* sampleLineLabel(const QString& text)
{
    QLabel* label = ui::plainLabel(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return label;
}

QWidget* symbolHeading(const QString& title, const QString& symbol)
{
    auto* heading = new QWidget;
    auto* row = new QHBoxLayout(heading);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    QLabel* text = ui::plainLabel(title);
    ui::setTextStyle(text, ui::TextStyle::headline);
    // Measured after the text style is set; measured earlier, the symbol would match the label's
    // default font and not the headline.
    const int size = QFontMetrics(text->font()).height();
    row->addWidget(ui::symbolLabel(symbol, size, ui::SemanticColor::primary));
    row->addWidget(text);
    row->addStretch(1);
    return heading;
}

QString bundledProgramPath(const std::filesystem::path& bundleDirectory, const QString& program)
{
    if (!bundleDirectory.empty()) {
        const std::filesystem::path file =
            (bundleDirectory / "Contents" / "MacOS" / program.toStdString()).lexically_normal();
        std::error_code error;
        // The overload with an error code does not throw: a path that cannot be examined counts as
        // missing and falls through to the app's own directory.
        if (std::filesystem::exists(file, error)) {
            return QString::fromStdString(file.string());
        }
    }
    // The programs are installed beside the app's own executable.
    return QDir(QCoreApplication::applicationDirPath()).filePath(program);
}

QString sampleEnvironment(const std::optional<std::string>& dataHome)
{
    QString environment;
    if (dataHome) {
        // The home "/data/my home" gives MARVETH_HOME='/data/my home' and a space. Both parts end
        // in a space so that a command can follow directly.
        environment = QStringLiteral("MARVETH_HOME=") +
                      shellWord(QString::fromStdString(*dataHome)) + QLatin1Char(' ');
    }
    return environment + QStringLiteral("QUORVEL_MCP_TOKEN=") + sampleTokenPlaceholder +
           QLatin1Char(' ');
}

QString shellWord(const QString& text)
{
    // The pattern needs at least one character, so empty text is quoted as '' and still counts as
    // a word.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:@%+=,-]+$"));
    if (plain.match(text).hasMatch()) {
        return text;
    }
    QString quoted = text;
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

std::optional<std::int64_t> parseLocaleInteger(const QString& text)
{
    bool ok = false;
    const qlonglong value = QLocale().toLongLong(text, &ok);
    // A failed conversion returns 0, which is also a valid number, so `ok` alone tells them apart.
    if (!ok) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

QString formatPort(std::int64_t value)
{
    QLocale locale;
    // Added to the options already set, on a local copy, so the default locale keeps its grouping.
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return locale.toString(static_cast<qlonglong>(value));
}

} // namespace quorvel::app::access
