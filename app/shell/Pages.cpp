#include "app/shell/Pages.h"

#include <QDialog>
#include <QWidget>

namespace quorvel::app::shell {

QWidget* makePage(ui::AppDestination, const ui::PageContext&)
{
    return nullptr;
}

QDialog* makeOnboardingSheet(QWidget*, const ui::PageContext&)
{
    return nullptr;
}

QDialog* makeFeedbackSheet(QWidget*, const ui::PageContext&)
{
    return nullptr;
}

} // namespace quorvel::app::shell
