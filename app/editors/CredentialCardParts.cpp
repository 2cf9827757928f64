/*
 * Helpers for credential cards: an exact ratio formatter, small widget builders and a factory for
 * policy editors. The password field and progress bar are created without a parent, so the caller
 * must place them in a layout or give them one.
 */
#include "app/editors/CredentialCardParts.h"

#include <algorithm>
#include <limits>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>

#include "app/access/InlinePolicyEditor.h"
#include "app/model/AppModel.h"
#include "app/ui/PlainText.h"
#include "core_client/records/AccessRecords.h"

namespace quorvel::app::editors {

// Ties look at the last kept digit: with two digits, 1/8 gives 0.12 and 3/8 gives 0.38.
QString localizedDecimal(std::int64_t numerator, std::int64_t denominator,
                         int maximumFractionDigits, const QLocale& locale)
{
    // With a divisor of at most 10^18 the remainder times ten stays under 10^19, which fits in 64
    // unsigned bits. Arguments out of range yield an empty string.
    if (denominator <= 0 || denominator > 1'000'000'000'000'000'000 || maximumFractionDigits < 0) {
        return QString();
    }
    // Long division on integers, so that the shown digits are those of the exact quotient and
    // ties go to the even digit, as the platform's number formatting does. The remainder stays
    // below the denominator, so ten times it fits.
    const int digits = std::min(maximumFractionDigits, 9);
    const bool negative = numerator < 0;
    // Unsigned subtraction also handles the smallest int64, whose signed negation would overflow.
    const std::uint64_t magnitude = negative
                                        ? std::uint64_t(0) - static_cast<std::uint64_t>(numerator)
                                        : static_cast<std::uint64_t>(numerator);
    const auto divisor = static_cast<std::uint64_t>(denominator);
    std::uint64_t whole = magnitude / divisor;
    std::uint64_t rest = magnitude % divisor;
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) {
        rest *= 10;
        fraction = fraction * 10 + rest / divisor;
        rest %= divisor;
        scale *= 10;
    }
    const bool odd = digits > 0 ? fraction % 2 == 1 : whole % 2 == 1;
    if (rest * 2 > divisor || (rest * 2 == divisor && odd)) {
        // Rounding can carry into the whole part: 1999/1000 with two digits has fraction 99, which
        // becomes 100, equals scale and yields 2. With zero digits scale is 1, so each round-up
        // carries.
        if (++fraction == scale) {
            fraction = 0;
            ++whole;
        }
    }
    int fractionDigits = digits;
    // Drops trailing zeros, so 1/2 with two digits shows 0.5, and a zero fraction leaves no
    // decimal point.
    while (fractionDigits > 0 && fraction % 10 == 0) {
        fraction /= 10;
        --fractionDigits;
    }

    QString text = locale.toString(static_cast<qulonglong>(whole));
    if (fractionDigits > 0) {
        QString fractionText;
        // Going digit by digit keeps leading zeros: 1/20 with two digits has fraction 5 and must
        // show "05".
        for (int i = 0; i < fractionDigits; ++i) {
            fractionText.prepend(locale.toString(static_cast<qulonglong>(fraction % 10)));
            fraction /= 10;
        }
        text += locale.decimalPoint() + fractionText;
    }
    // A negative value that rounds to zero gets no sign: -1/1000 with two digits shows 0.
    if (negative && (whole != 0 || fractionDigits > 0)) {
        text.prepend(locale.negativeSign());
    }
    return text;
}

QLabel* credentialCaption(const QString& text, ui::SemanticColor color, const QString& objectName)
{
    QLabel* label = ui::plainLabel(text);
    label->setWordWrap(true);
    ui::setTextStyle(label, ui::TextStyle::caption);
    ui::setTextColor(label, color);
    if (!objectName.isEmpty()) {
        label->setObjectName(objectName);
    }
    return label;
}

QLineEdit* secretField(const QString& name, const QString& objectName)
{
    auto* field = new QLineEdit;
    field->setObjectName(objectName);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(name);
    field->setAccessibleName(name);
    // QLineEdit's default limit of 32767 characters would cut off longer pasted text.
    field->setMaxLength(std::numeric_limits<int>::max());
    // Nothing typed here is offered to the input method's history or prediction.
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
    return field;
}

QProgressBar* smallProgressIndicator(const QString& objectName)
{
    auto* progress = new QProgressBar;
    progress->setObjectName(objectName);
    // An empty range makes Qt show a busy animation instead of a percentage. The bar starts hidden
    // until the caller shows it.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(48, 12);
    progress->setAccessibleName(QStringLiteral("In progress"));
    progress->hide();
    return progress;
}

connectors::PolicyEditorMaker connectorPolicyEditorMaker(AppModel* model)
{
    // The maker may outlive the model, so it holds a QPointer, which turns null when the model is
    // destroyed.
    return
        [model = QPointer<AppModel>(model)](const core_client::Connector& connector,
                                            const core_client::AccessProfile& profile) -> QWidget* {
            return new access::InlineConnectorPolicyEditor(model, connector, profile);
        };
}

} // namespace quorvel::app::editors
