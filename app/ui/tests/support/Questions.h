#pragma once

// Answering the questions a test's clicks open (ui::confirm(), the close guard's "Discard your
// changes?"): found where the owner would see them and answered with their own buttons.
//
// Threads: main thread only.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QWidget>

namespace quorvel::app::ui::testing {

// The button of `box` that goes ahead (Discard, Delete, Revoke, Remove…): the one drawn as
// destructive, else the one that accepts. Null when it has neither.
inline QAbstractButton* goAheadButton(const QMessageBox* box)
{
    if (!box) {
        return nullptr;
    }
    QAbstractButton* accepting = nullptr;
    for (QAbstractButton* button : box->buttons()) {
        const QMessageBox::ButtonRole role = box->buttonRole(button);
        if (role == QMessageBox::DestructiveRole) {
            return button;
        }
        if (!accepting && (role == QMessageBox::AcceptRole || role == QMessageBox::YesRole)) {
            accepting = button;
        }
    }
    return accepting;
}

// Clicks the button that goes ahead, or Cancel; false when there is no box or no such button.
inline bool answer(QMessageBox* box, bool goAhead)
{
    QAbstractButton* button = nullptr;
    if (box) {
        button = goAhead ? goAheadButton(box) : box->button(QMessageBox::Cancel);
    }
    if (!button) {
        return false;
    }
    button->click();
    return true;
}

// The visible question under `root` (a sheet, a page or a window) or, when `root` is null or
// holds none, among the application's top-level windows; null when none is open.
inline QMessageBox* openQuestion(const QWidget* root = nullptr)
{
    if (root) {
        for (QMessageBox* box : root->findChildren<QMessageBox*>()) {
            if (box->isVisible()) {
                return box;
            }
        }
    }
    // Every window counts as top-level, a sheet's question among them.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

} // namespace quorvel::app::ui::testing
