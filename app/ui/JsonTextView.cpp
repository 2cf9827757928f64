#include "app/ui/JsonTextView.h"

#include <QFontDatabase>

#include "app/ui/OutsideText.h"

namespace quorvel::app::ui {

JsonTextView::JsonTextView(const QString& accessibleName, QWidget* parent) : QPlainTextEdit(parent)
{
    setAccessibleName(accessibleName);
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setUndoRedoEnabled(false);
}

void JsonTextView::setJsonText(const QString& text)
{
    // The JSON holds outside names and descriptions: what would hide or move text in its strings
    // shows as a JSON escape. Copies and exports take the text as given, not this view's.
    const QString shown = jsonWithVisibleEscapes(text);
    if (toPlainText() != shown) {
        setPlainText(shown);
    }
}

} // namespace quorvel::app::ui
