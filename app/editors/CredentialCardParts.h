#pragma once

// Pieces the SSH and PostgreSQL connector cards share: locale-aware decimals for their limits,
// their caption lines, masked credential fields, the small progress indicator, and the
// operation-policy editor the connector card frame embeds.
//
// Threads: main thread only (localizedDecimal: any).

#include <cstdint>

#include <QLocale>
#include <QString>

#include "app/connectors/ConnectorBox.h"
#include "app/ui/Theme.h"

class QLabel;
class QLineEdit;
class QProgressBar;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::editors {

// numerator / denominator as a decimal with at most `maximumFractionDigits` digits after the
// separator and no trailing zeros, rounded half to even on the exact quotient, with the locale's
// digits, separator and grouping: 1000 / 1024 with 3 digits is "0.977", 45500 / 1000 with 1 is
// "45.5", 30000 / 1000 is "30". `denominator` must be from 1 to 10^18 (else the text is empty);
// at most 9 fraction digits are shown.
QString localizedDecimal(std::int64_t numerator, std::int64_t denominator,
                         int maximumFractionDigits, const QLocale& locale = QLocale());

// A wrapping plain-text line in the caption style and the colour given.
QLabel* credentialCaption(const QString& text, ui::SemanticColor color,
                          const QString& objectName = QString());

// A masked field for a secret: the name is its placeholder and accessible name. The text is never
// cut: QLineEdit's default limit (32,767) would shorten a long key without a word.
QLineEdit* secretField(const QString& name, const QString& objectName);

// The small busy indicator of a card's button row.
QProgressBar* smallProgressIndicator(const QString& objectName);

// The selected profile's operation-policy editor of a connector, for ConnectorBox.
connectors::PolicyEditorMaker connectorPolicyEditorMaker(AppModel* model);

} // namespace quorvel::app::editors
