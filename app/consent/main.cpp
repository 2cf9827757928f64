// quorvel-consent: asks the owner whether Quorvel may use their calendars or their reminders
// (see ConsentDialog.h). The calendars-and-reminders agent runs it for an access request nobody
// has decided yet (`--access calendars|reminders`) and reads the answer from the exit status:
// 0 "Allow", 1 "Don't Allow", 2 when the question was closed without an answer or the request
// was not understood. A connection card runs it to change an earlier answer
// (`--change calendars|reminders`); the program then records the answer itself, and ends with 3
// when it could not. A refusal is kept until the owner changes it, so only the button counts as
// one.

#include <QApplication>

#include <cstdlib>

#include "app/consent/ConsentDialog.h"

using namespace quorvel::app::consent;

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const auto request = parseConsentArguments(QApplication::arguments().mid(1));
    if (!request) {
        return undecidedStatus;
    }
    ConsentDialog dialog(*request);
    QObject::connect(&dialog, &QDialog::finished, &application, &QApplication::quit);
    dialog.present();
    application.exec();
    int status = dialog.answer();
    if (request->purpose == Purpose::change) {
        status = recordChangedAnswer(request->access, status);
    }
    // The exit status is the answer, so nothing that runs at exit may change it (a sanitizer
    // build's leak report would).
    std::_Exit(status);
}
