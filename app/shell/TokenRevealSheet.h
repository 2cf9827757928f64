#pragma once

// The sheet that shows a newly issued credential token once, with buttons that copy it and, for
// MCP credentials, the stdio and HTTP client configurations. Closing it in any way drops the
// token from the model.
//
// Threads: main thread only. Opened window-modal with open(); the model must outlive it.

#include <QDialog>
#include <QPointer>

#include "app/model/AppModel.h"

class QLabel;
class QPushButton;

namespace quorvel::app::shell {

class TokenRevealSheet final : public QDialog
{
public:
    // `bridgeDataHome`: the data home the stdio configuration names, empty when none is needed
    // (see dataHomeForStartedPrograms()).
    TokenRevealSheet(AppModel* model, RevealedToken token, QString bridgePath,
                     QWidget* parent = nullptr, QString bridgeDataHome = QString());

    const QUuid& tokenID() const { return m_token.id; }
    QString stdioConfiguration() const;
    // Empty when the model has no state.
    QString httpConfiguration() const;

    QPushButton* copyTokenButton() const { return m_copyToken; }
    // Null for credentials other than MCP ones.
    QPushButton* copyStdioButton() const { return m_copyStdio; }
    QPushButton* copyHttpButton() const { return m_copyHttp; }
    QPushButton* doneButton() const { return m_done; }
    // Says that nothing answers at the HTTP address while the core's endpoint is not running;
    // null for credentials other than MCP ones.
    QLabel* httpNote() const { return m_httpNote; }

private:
    QString httpUrl() const;
    void updateHttpButton();

    QPointer<AppModel> m_model;
    RevealedToken m_token;
    QString m_bridgePath;
    QString m_bridgeDataHome;
    QPushButton* m_copyToken;
    QPushButton* m_copyStdio = nullptr;
    QPushButton* m_copyHttp = nullptr;
    QLabel* m_httpNote = nullptr;
    QPushButton* m_done;
};

} // namespace quorvel::app::shell
