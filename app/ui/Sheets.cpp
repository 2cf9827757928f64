#include "app/ui/Sheets.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QScreen>
#include <QStyle>

#include "app/ui/PlainText.h"

namespace quorvel::app::ui {

namespace {

QMessageBox* makeBox(QWidget* parent, const QString& title, const QString& text,
                     const QString& informativeText)
{
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setWindowTitle(title);
    box->setText(text);
    if (!informativeText.isEmpty()) {
        box->setInformativeText(informativeText);
    }
    showTextsPlain(box);
    // The box sizes itself to its texts, and a window manager cuts a title wider than that in
    // the middle ("Discar… anges?"), though the title is often the question itself.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        label->setMinimumWidth(titleBarWidth(title));
    }
    returnFocusAfter(box);
    return box;
}

// Orders the buttons' focus each time the sheet shows: by then the box has laid its buttons out
// (children are shown, and laid out, before their window hears that it shows).
class ButtonTabOrder final : public QObject
{
public:
    ButtonTabOrder(QDialog* sheet, QDialogButtonBox* buttons, QWidget* previous)
        : QObject(sheet), m_sheet(sheet), m_buttons(buttons), m_previous(previous)
    {
        sheet->installEventFilter(this);
        order();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_sheet && event->type() == QEvent::Show) {
            order();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void order()
    {
        if (!m_buttons || !m_buttons->layout()) {
            return;
        }
        QWidget* previous = m_previous;
        // The layout holds the buttons in the order they are drawn.
        QLayout* layout = m_buttons->layout();
        for (int index = 0; index < layout->count(); ++index) {
            auto* button = qobject_cast<QAbstractButton*>(layout->itemAt(index)->widget());
            if (!button) {
                continue;
            }
            if (previous) {
                QWidget::setTabOrder(previous, button);
            }
            previous = button;
        }
    }

    QDialog* m_sheet;
    QPointer<QDialogButtonBox> m_buttons;
    QPointer<QWidget> m_previous;
};

} // namespace

void tabThroughButtonsAsDrawn(QDialog* sheet, QDialogButtonBox* buttons, QWidget* previous)
{
    new ButtonTabOrder(sheet, buttons, previous);
}

int titleBarWidth(const QString& title)
{
    // Title bars draw in a bold face and keep room for their buttons on both sides of a
    // centred title.
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const int button = QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight);
    const int width = QFontMetrics(font).horizontalAdvance(title) + 2 * 3 * button;
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? std::min(width, screen->availableGeometry().width() / 2) : width;
}

QRect roomOnScreen(const QWidget* window)
{
    const QScreen* screen = window->screen();
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return {};
    }
    // The frame a window manager draws is a few pixels on each side and a title bar about as high
    // as the style's own, with a margin for the larger themes.
    const int titleBar = window->style()->pixelMetric(QStyle::PM_TitleBarHeight) * 3 / 2 + 8;
    const int border = 4;
    return screen->availableGeometry().adjusted(border, titleBar, -border, -border);
}

void fitToScreen(QWidget* window, QSize wanted)
{
    const QRect room = roomOnScreen(window);
    if (room.isEmpty()) {
        window->resize(wanted);
        return;
    }
    const QSize size = wanted.boundedTo(room.size());
    if (window->minimumSize() == window->maximumSize()) {
        window->setFixedSize(size);
    } else {
        window->resize(size);
    }
}

void showTextsPlain(QMessageBox* box)
{
    box->setTextFormat(Qt::PlainText);
    // setTextFormat() reaches the main text only: the informative text's label would read a
    // name from data as rich text and open its links past the app's URL check.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
        label->setTextInteractionFlags(
            label->textInteractionFlags() &
            ~(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard));
    }
}

void openSheet(QDialog* sheet)
{
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

QWidget* frontmostOver(QWidget* window)
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!window || !modal || modal == window || !modal->isVisible()) {
        return window;
    }
    for (QWidget* parent = modal->parentWidget(); parent; parent = parent->parentWidget()) {
        if (parent == window) {
            return modal;
        }
    }
    return window;
}

void returnFocusAfter(QDialog* box, QWidget* field)
{
    QPointer<QWidget> focused = field ? field : QApplication::focusWidget();
    if (!focused || focused->window() == box) {
        return;
    }
    // Connected before the box's own answer runs, so that answer may move the focus on again
    // (or close the sheet, and then nothing here happens).
    QObject::connect(box, &QDialog::finished, focused, [focused] {
        if (!focused || !focused->isVisible() || !focused->isEnabled()) {
            return;
        }
        focused->window()->activateWindow();
        focused->setFocus(Qt::OtherFocusReason);
    });
}

QMessageBox* confirm(QWidget* parent, const Confirmation& confirmation, QObject* context,
                     std::function<void(bool confirmed)> done)
{
    QMessageBox* box =
        makeBox(parent, confirmation.title, confirmation.text, confirmation.informativeText);
    box->setIcon(confirmation.destructive ? QMessageBox::Warning : QMessageBox::Question);
    QPushButton* yes = box->addButton(buttonTitle(confirmation.confirmTitle),
                                      confirmation.destructive ? QMessageBox::DestructiveRole
                                                               : QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(confirmation.destructive ? cancel : yes);
    box->setEscapeButton(cancel);
    QObject::connect(box, &QMessageBox::finished, context, [box, yes, done = std::move(done)] {
        const bool confirmed = box->clickedButton() == yes;
        if (done) {
            done(confirmed);
        }
    });
    box->open();
    return box;
}

QMessageBox* alert(QWidget* parent, const QString& title, const QString& text, QObject* context,
                   std::function<void()> done)
{
    QMessageBox* box = makeBox(parent, title, text, QString());
    box->setStandardButtons(QMessageBox::Ok);
    QObject::connect(box, &QMessageBox::finished, context, [done = std::move(done)] {
        if (done) {
            done();
        }
    });
    box->open();
    return box;
}

} // namespace quorvel::app::ui
