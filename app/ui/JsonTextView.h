#pragma once

// Read-only JSON in a monospaced font, selectable and copyable, never editable, shown as plain
// text, with what would hide or move text in its strings shown as JSON escapes. Callers pass text
// already formatted (ui::formattedJSON) so this header stays light.
//
// Threads: main thread only.

#include <QPlainTextEdit>

namespace quorvel::app::ui {

class JsonTextView final : public QPlainTextEdit
{
public:
    explicit JsonTextView(const QString& accessibleName, QWidget* parent = nullptr);

    void setJsonText(const QString& text);
};

} // namespace quorvel::app::ui
