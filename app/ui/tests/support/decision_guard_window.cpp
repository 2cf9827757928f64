// A window on a real X display for the tests of the decision guard against a window manager: an
// inbox of two cards with guarded "Approve" buttons, or a cover that stays above every other
// window without taking the focus. Told what to do on standard input, it says what happened on
// standard output, one line each:
//
//   inbox <settle-ms>        ready <window>          the window's id
//                            active <0|1>            the window was activated or left
//                            settled|waiting <card>  the card's Approve now takes a click or not
//                            approved <card>         the card's Approve was clicked
//                            released <card>         a mouse release on the card's Approve ended
//     where                  at <x> <y>              the first Approve's centre on the screen
//     withdraw               withdrawn <x> <y>       the first card is gone; the second Approve's
//                                                    centre, where it slid up to
//   cover <x> <y> <w> <h>    covering <window>       the cover's id, once it is shown

#include "app/ui/DecisionGuard.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <map>
#include <unistd.h>

namespace {

void say(const QString& line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

QString centre(const QWidget* widget)
{
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    return QStringLiteral("%1 %2").arg(at.x()).arg(at.y());
}

// Says when a mouse release on an Approve button has been handled, after any click it made.
class ReleaseReporter final : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease) {
            if (auto* button = qobject_cast<QPushButton*>(watched)) {
                const QString card = button->property("card").toString();
                if (!card.isEmpty()) {
                    QTimer::singleShot(0, this,
                                       [card] { say(QStringLiteral("released ") + card); });
                }
            }
        }
        return false;
    }
};

int runInbox(QApplication& application, int settleMs)
{
    quorvel::app::ui::setDecisionTiming(
        {[] { return std::chrono::steady_clock::now(); }, std::chrono::milliseconds(settleMs)});
    QWidget window;
    window.setWindowTitle(QStringLiteral("Guarded Inbox"));
    auto* column = new QVBoxLayout(&window);
    std::map<QString, QPushButton*> approves;
    std::map<QString, QFrame*> cards;
    for (const QString& name : {QStringLiteral("first"), QStringLiteral("second")}) {
        auto* card = new QFrame;
        card->setFrameShape(QFrame::StyledPanel);
        auto* inside = new QVBoxLayout(card);
        inside->addWidget(new QLabel(QStringLiteral("Request of the %1 agent").arg(name)));
        auto* approve = new QPushButton(QStringLiteral("Approve"));
        approve->setProperty("card", name);
        quorvel::app::ui::guardDecision(approve);
        QObject::connect(approve, &QPushButton::clicked, approve,
                         [name] { say(QStringLiteral("approved ") + name); });
        inside->addWidget(approve);
        column->addWidget(card);
        approves[name] = approve;
        cards[name] = card;
    }
    column->addStretch();
    window.resize(420, 320);
    window.move(120, 120);

    ReleaseReporter releases;
    application.installEventFilter(&releases);

    // Whether each button takes a click, said whenever that changes.
    std::map<QString, bool> settled;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        for (const auto& [name, approve] : approves) {
            const bool now = quorvel::app::ui::isDecisionSettled(approve);
            const auto known = settled.find(name);
            if (known == settled.end() || known->second != now) {
                settled[name] = now;
                say((now ? QStringLiteral("settled ") : QStringLiteral("waiting ")) + name);
            }
        }
    });

    QObject::connect(&application, &QGuiApplication::focusWindowChanged, &window,
                     [&window](QWindow* focused) {
                         say(QStringLiteral("active %1")
                                 .arg(focused && focused == window.windowHandle() ? 1 : 0));
                     });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QString pending;
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            application.quit();
            return;
        }
        pending += QString::fromUtf8(buffer, static_cast<int>(got));
        qsizetype end = 0;
        while ((end = pending.indexOf(QLatin1Char('\n'))) >= 0) {
            const QString command = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (command == QLatin1String("where")) {
                say(QStringLiteral("at ") + centre(approves[QStringLiteral("first")]));
            } else if (command == QLatin1String("withdraw")) {
                cards[QStringLiteral("first")]->hide();
                column->activate();
                // Drawn where it is now, covered or not: the guard sees the move.
                approves[QStringLiteral("second")]->repaint();
                say(QStringLiteral("withdrawn ") + centre(approves[QStringLiteral("second")]));
            }
        }
    });

    window.show();
    QTimer::singleShot(0, &window, [&] {
        say(QStringLiteral("ready %1").arg(window.winId()));
        poll.start(20);
    });
    return application.exec();
}

int runCover(QApplication& application, const QRect& place)
{
    QWidget cover(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    cover.setWindowTitle(QStringLiteral("Cover"));
    cover.setAttribute(Qt::WA_ShowWithoutActivating);
    cover.setAutoFillBackground(true);
    cover.setGeometry(place);
    cover.show();
    QTimer::singleShot(0, &cover,
                       [&cover] { say(QStringLiteral("covering %1").arg(cover.winId())); });
    return application.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("inbox")) {
        return runInbox(application, arguments.at(2).toInt());
    }
    if (arguments.size() == 6 && arguments.at(1) == QLatin1String("cover")) {
        return runCover(application, QRect(arguments.at(2).toInt(), arguments.at(3).toInt(),
                                           arguments.at(4).toInt(), arguments.at(5).toInt()));
    }
    std::fprintf(stderr, "usage: %s inbox <settle-ms> | cover <x> <y> <w> <h>\n", argv[0]);
    return 2;
}
