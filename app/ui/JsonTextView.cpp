#include "app/ui/JsonTextView.h"

#include <QFontDatabase>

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
    if (toPlainText() != text) {
        setPlainText(text);
    }
}

} // namespace quorvel::app::ui
