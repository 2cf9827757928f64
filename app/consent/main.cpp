// quorvel-consent: asks the owner whether Quorvel may use their calendars or their reminders.
// The calendars-and-reminders agent runs it (`quorvel-consent --access calendars|reminders`)
// for an access request nobody has decided yet, and reads the answer from the exit status:
// 0 "Allow", 1 "Don't Allow", 2 when the question was closed without an answer or the request
// was not understood. A refusal is kept until the owner changes it, so only the button counts
// as one; closing the window or pressing Escape decides nothing, and Return presses no button.

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <cstdlib>

namespace {

constexpr int allowed = 0;
constexpr int refused = 1;
constexpr int undecided = 2;

QLabel* plainLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QPushButton* answerButton(QDialogButtonBox* buttons, const QString& title,
                          QDialogButtonBox::ButtonRole role)
{
    QPushButton* button = buttons->addButton(title, role);
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 3 || arguments[1] != QStringLiteral("--access")) {
        return undecided;
    }
    QString access;
    QString scope;
    if (arguments[2] == QStringLiteral("calendars")) {
        access = QStringLiteral("Quorvel would like full access to your calendars.");
        scope = QStringLiteral("calendars");
    } else if (arguments[2] == QStringLiteral("reminders")) {
        access = QStringLiteral("Quorvel would like full access to your reminders.");
        scope = QStringLiteral("reminder lists");
    } else {
        return undecided;
    }

    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Quorvel"));
    auto* layout = new QVBoxLayout(&dialog);
    QLabel* text = plainLabel(access);
    QFont bold = text->font();
    bold.setBold(true);
    text->setFont(bold);
    layout->addWidget(text);
    layout->addWidget(plainLabel(
        QStringLiteral("Quorvel's agent reads and changes them only for the AI agents you allow, "
                       "and only in the %1 you choose for each of them.")
            .arg(scope)));
    auto* buttons = new QDialogButtonBox;
    // Roles place the buttons as the desktop's style orders them; the answer is the button.
    QPushButton* refuse =
        answerButton(buttons, QStringLiteral("Don\u2019t Allow"), QDialogButtonBox::NoRole);
    QPushButton* allow = answerButton(buttons, QStringLiteral("Allow"), QDialogButtonBox::YesRole);
    layout->addWidget(buttons);

    int answer = undecided;
    QObject::connect(allow, &QPushButton::clicked, &dialog, [&] {
        answer = allowed;
        dialog.done(QDialog::Accepted);
    });
    QObject::connect(refuse, &QPushButton::clicked, &dialog, [&] {
        answer = refused;
        dialog.done(QDialog::Rejected);
    });
    QObject::connect(&dialog, &QDialog::finished, &application, &QApplication::quit);
    dialog.setMinimumWidth(dialog.fontMetrics().averageCharWidth() * 64);
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    dialog.show();
    dialog.activateWindow();
    // A stray key press should never grant access.
    refuse->setFocus();
    application.exec();
    // The exit status is the answer, so nothing that runs at exit may change it (a sanitizer
    // build's leak report would).
    std::_Exit(answer);
}
