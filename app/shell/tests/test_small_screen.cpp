// The windows on a screen 600 px high, as a small laptop's is (ctest runs this suite with one
// such offscreen screen): each opens inside the screen with room for a window manager's title
// bar, so that its title-bar buttons and its own buttons are in reach.

#include "app/onboarding/OnboardingView.h"
#include "app/shell/MainWindow.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/tests/support/PageHarness.h"

#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

using namespace quorvel::app;
using quorvel::app::shell::MainWindow;
using quorvel::app::shell::RootView;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::testing::PageHarness;

namespace {

// As high as the title bars of the common window managers, or higher.
constexpr int titleBar = 32;

bool fitsUnderATitleBar(const QWidget& window)
{
    const QRect available = window.screen()->availableGeometry();
    return window.width() <= available.width() && window.height() + titleBar <= available.height();
}

} // namespace

class SmallScreenTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Without the configured screen nothing here would be tested.
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry().size(), QSize(1024, 600));
    }

    void theMainWindowOpensWithinTheScreen()
    {
        PageHarness harness;
        MainWindow window(
            RootView::Options{&harness.model(), &harness.actions.platform->userDefaults(),
                              harness.actions.clock, std::chrono::seconds(30),
                              QStringLiteral("/b/quorvel-mcp-stdio"), [] { return QString(); }},
            nullptr);
        QVERIFY2(fitsUnderATitleBar(window),
                 qPrintable(QStringLiteral("%1x%2").arg(window.width()).arg(window.height())));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(fitsUnderATitleBar(window));
    }

    void theOnboardingShowsItsButtonsWithinTheScreen()
    {
        PageHarness harness;
        harness.show(AppDestination::agentProfiles);
        QPointer<onboarding::OnboardingView> view = new onboarding::OnboardingView(
            harness.context(), [] {}, harness.window());
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->open();
        harness.settle();
        QVERIFY2(fitsUnderATitleBar(*view),
                 qPrintable(QStringLiteral("%1x%2").arg(view->width()).arg(view->height())));
        for (const char* name : {"onboarding.continueLater", "onboarding.primary"}) {
            auto* button = view->findChild<QPushButton*>(QString::fromLatin1(name));
            QVERIFY2(button && button->isVisible(), name);
            const QRect placed(button->mapTo(view.data(), QPoint(0, 0)), button->size());
            QVERIFY2(view->rect().contains(placed), name);
        }
        view->close();
    }
};

QUORVEL_QTEST_SUITE(SmallScreenTest)
#include "test_small_screen.moc"
