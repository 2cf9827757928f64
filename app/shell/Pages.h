#pragma once

// The screens the shell shows, by destination: makePage() builds the page of a destination (or
// nothing, for which the shell shows a placeholder), and the sheet makers build the onboarding
// and feedback sheets (nothing while those screens are not part of the app: the shell then shows
// its placeholders). main.cpp and the screenshot program hand these to the RootView; the shell
// itself never links the screens, and a new screen needs one case here.
//
// Threads: main thread only.

#include "app/ui/PageContext.h"

namespace quorvel::app {
struct AppPairingRequest;
} // namespace quorvel::app

namespace quorvel::app::shell {

QWidget* makePage(ui::AppDestination destination, const ui::PageContext& context);
QDialog* makeOnboardingSheet(QWidget* parent, const ui::PageContext& context);
// The feedback sheet over the model of the presenting view (`parent`): the view's child
// FeedbackModel, made on first use with the build's feedback endpoint. The model is told of the
// presentation before the sheet is returned.
QDialog* makeFeedbackSheet(QWidget* parent, const ui::PageContext& context);
// The consent sheet for a pairing request.
QDialog* makePairingSheet(QWidget* parent, const ui::PageContext& context,
                          const AppPairingRequest& request);

} // namespace quorvel::app::shell
