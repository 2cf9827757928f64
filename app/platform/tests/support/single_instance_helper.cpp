// A program that claims the single instance the way the app does, for the tests of forwarding
// between real processes:
//
//   single_instance_helper <socket directory> [--answer-ms N] [--peer-uid N]
//                          [--data-home PATH] [link]
//
// Exit 0: forwarded and taken; 3: no instance answered; 4: the instance is for another data
// home. For 0 and 4 it prints "instance data home <path>". As the instance it prints
// "instance", then one line per message it accepts ("open <link> token=<token>" or
// "activate token=<token>"), and ends when its standard input closes.

#include "app/platform/SingleInstance.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

using quorvel::app::platform::SingleInstance;

namespace {

void printLine(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        return 2;
    }
    SingleInstance::Options options;
    options.socketDirectory = arguments.at(1).toStdString();
    QString link;
    QString dataHome;
    for (qsizetype index = 2; index < arguments.size(); ++index) {
        const QString& argument = arguments.at(index);
        if (argument == QLatin1String("--answer-ms") && index + 1 < arguments.size()) {
            options.answerTimeout = std::chrono::milliseconds(arguments.at(++index).toLongLong());
        } else if (argument == QLatin1String("--data-home") && index + 1 < arguments.size()) {
            dataHome = arguments.at(++index);
        } else if (argument == QLatin1String("--peer-uid") && index + 1 < arguments.size()) {
            options.peerUser = static_cast<uid_t>(arguments.at(++index).toUInt());
        } else {
            link = argument;
        }
    }
    auto claim = SingleInstance::claim(
        SingleInstance::Message{link, SingleInstance::activationTokenOfEnvironment(), dataHome},
        options);
    if (claim.outcome == SingleInstance::Outcome::forwarded ||
        claim.outcome == SingleInstance::Outcome::otherDataHome) {
        printLine(QStringLiteral("instance data home ") + claim.instanceDataHome);
        return claim.outcome == SingleInstance::Outcome::forwarded ? 0 : 4;
    }
    if (claim.outcome == SingleInstance::Outcome::failed) {
        return 3;
    }
    claim.instance->setHandler([](const SingleInstance::Message& message) {
        printLine((message.url.isEmpty() ? QStringLiteral("activate")
                                         : QStringLiteral("open ") + message.url) +
                  QStringLiteral(" token=") + message.activationToken);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) {
            QCoreApplication::quit();
        }
    });
    printLine(QStringLiteral("instance"));
    return QCoreApplication::exec();
}
