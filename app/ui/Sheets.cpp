#include "app/ui/Sheets.h"

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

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
    return box;
}

} // namespace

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
