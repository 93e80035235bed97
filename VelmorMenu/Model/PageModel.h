#pragma once

// The page values as the panel's QML reads them: texts and flags recomputed from the client on
// every read, and the pages' commands; any change of the client's published fields is announced
// as one change of all of them. The two lists are item models brought up to date on every such
// change, so that a row the change leaves alone stays as it is on the page.

#include <QObject>
#include <QString>

#include "Model/Client.h"
#include "Model/Clipboard.h"
#include "Model/RowList.h"

namespace velmor {

class PageModel : public QObject {
    Q_OBJECT
    // Home and setup.
    Q_PROPERTY(bool showsHome READ showsHome NOTIFY changed)
    Q_PROPERTY(QString setupShortcut READ setupShortcut NOTIFY changed)  // empty: not shown
    Q_PROPERTY(QString setupExplanation READ setupExplanation NOTIFY changed)
    Q_PROPERTY(QString pasteTitle READ pasteTitle NOTIFY changed)
    Q_PROPERTY(bool showsRetryLink READ showsRetryLink NOTIFY changed)
    Q_PROPERTY(bool powerEnabled READ powerEnabled NOTIFY changed)
    Q_PROPERTY(bool powerLit READ powerLit NOTIFY changed)
    Q_PROPERTY(QString powerLabel READ powerLabel NOTIFY changed)
    Q_PROPERTY(QString powerTooltip READ powerTooltip NOTIFY changed)
    Q_PROPERTY(QString statusArea READ statusArea NOTIFY changed)  // proxyControls, elapsed, nothing, hint
    // What the elapsed time counts from (seconds from the service's origin; 0: none) and its format.
    Q_PROPERTY(double since READ since NOTIFY changed)
    Q_PROPERTY(bool words READ words NOTIFY changed)
    Q_PROPERTY(bool showsKillSwitchRow READ showsKillSwitchRow NOTIFY changed)
    Q_PROPERTY(QString killSwitchRowSymbol READ killSwitchRowSymbol NOTIFY changed)
    Q_PROPERTY(QString killSwitchRowTone READ killSwitchRowTone NOTIFY changed)  // accent, secondary, orange
    Q_PROPERTY(QString protectionTitle READ protectionTitle NOTIFY changed)
    Q_PROPERTY(QString personal READ personal NOTIFY changed)
    Q_PROPERTY(QString work READ work NOTIFY changed)
    Q_PROPERTY(QString dns READ dns NOTIFY changed)
    Q_PROPERTY(bool showsServiceStatus READ showsServiceStatus NOTIFY changed)
    Q_PROPERTY(QString serviceStatusSymbol READ serviceStatusSymbol NOTIFY changed)
    Q_PROPERTY(QString serviceStatusText READ serviceStatusText NOTIFY changed)
    Q_PROPERTY(QString lastCheck READ lastCheck NOTIFY changed)  // empty: not shown
    Q_PROPERTY(QString copied READ copied NOTIFY changed)
    // The kill-switch page and the disconnect choice.
    Q_PROPERTY(bool warning READ warning NOTIFY changed)
    Q_PROPERTY(QString protectionStatus READ protectionStatus NOTIFY changed)
    Q_PROPERTY(QString protectionDetail READ protectionDetail NOTIFY changed)
    // One row per mode (mode, title, description, current, available).
    Q_PROPERTY(velmor::RowList* modeRows READ modeRows CONSTANT)
    Q_PROPERTY(QString block READ block NOTIFY changed)  // offConfirmation, refusedMode, recheck, rulesLink
    Q_PROPERTY(QString recheckProblem READ recheckProblem NOTIFY changed)
    Q_PROPERTY(QString choiceHeader READ choiceHeader NOTIFY changed)
    Q_PROPERTY(QString keepDetail READ keepDetail NOTIFY changed)
    // The routes page.
    Q_PROPERTY(QString internetNote READ internetNote NOTIFY changed)
    Q_PROPERTY(QString workNote READ workNote NOTIFY changed)
    Q_PROPERTY(QString dnsNote READ dnsNote NOTIFY changed)
    Q_PROPERTY(QString uplinkLine READ uplinkLine NOTIFY changed)        // empty: not shown
    Q_PROPERTY(QString routesProblem READ routesProblem NOTIFY changed)  // empty: not shown
    Q_PROPERTY(QString checkTitle READ checkTitle NOTIFY changed)
    // The settings page.
    Q_PROPERTY(QString modeNote READ modeNote NOTIFY changed)
    Q_PROPERTY(QString gatewayNote READ gatewayNote NOTIFY changed)
    Q_PROPERTY(QString killSwitchSymbol READ killSwitchSymbol NOTIFY changed)
    Q_PROPERTY(QString killSwitchState READ killSwitchState NOTIFY changed)
    Q_PROPERTY(QString killSwitchStateTone READ killSwitchStateTone NOTIFY changed)
    Q_PROPERTY(int ruleCount READ ruleCount NOTIFY changed)
    Q_PROPERTY(int networkCount READ networkCount NOTIFY changed)
    Q_PROPERTY(bool subscriptionButtonsEnabled READ subscriptionButtonsEnabled NOTIFY changed)
    // The server list: one row per server (serverId, name, symbol, chosen, latency).
    Q_PROPERTY(velmor::RowList* serverRows READ serverRows CONSTANT)
    Q_PROPERTY(bool listEnabled READ listEnabled NOTIFY changed)
    Q_PROPERTY(double listOpacity READ listOpacity NOTIFY changed)

public:
    // The clipboard is the one the client reads links from; none: copies go nowhere.
    PageModel(Client& client, Clipboard* clipboard, QObject* parent = nullptr);

    bool showsHome() const;
    QString setupShortcut() const;
    QString setupExplanation() const;
    QString pasteTitle() const;
    bool showsRetryLink() const;
    bool powerEnabled() const;
    bool powerLit() const;
    QString powerLabel() const;
    QString powerTooltip() const;
    QString statusArea() const;
    double since() const;
    bool words() const;
    bool showsKillSwitchRow() const;
    QString killSwitchRowSymbol() const;
    QString killSwitchRowTone() const;
    QString protectionTitle() const;
    QString personal() const;
    QString work() const;
    QString dns() const;
    bool showsServiceStatus() const;
    QString serviceStatusSymbol() const;
    QString serviceStatusText() const;
    QString lastCheck() const;
    QString copied() const;
    bool warning() const;
    QString protectionStatus() const;
    QString protectionDetail() const;
    RowList* modeRows() { return &modeRows_; }
    QString block() const;
    QString recheckProblem() const;
    QString choiceHeader() const;
    QString keepDetail() const;
    QString internetNote() const;
    QString workNote() const;
    QString dnsNote() const;
    QString uplinkLine() const;
    QString routesProblem() const;
    QString checkTitle() const;
    QString modeNote() const;
    QString gatewayNote() const;
    QString killSwitchSymbol() const;
    QString killSwitchState() const;
    QString killSwitchStateTone() const;
    int ruleCount() const;
    int networkCount() const;
    bool subscriptionButtonsEnabled() const;
    RowList* serverRows() { return &serverRows_; }
    bool listEnabled() const;
    double listOpacity() const;

    // The elapsed time at `now` (the desktop clock) from `since`, in words or digits. A function of
    // its arguments alone: a binding that passes the since and words properties follows a new start
    // or a format toggle at once, not only at the next tick.
    Q_INVOKABLE QString elapsed(const QDateTime& now, double since, bool words) const;
    Q_INVOKABLE QString copyTitle(const QString& scheme) const;

    // The pages' commands.
    Q_INVOKABLE void power();
    Q_INVOKABLE void paste();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void retrySubscription();
    Q_INVOKABLE void toggleTime();
    // A kill-switch row pressed: `current` as the row was drawn.
    Q_INVOKABLE void tapMode(const QString& mode, bool current);
    Q_INVOKABLE void setProtection(const QString& mode);
    // "Повторить включение": the refused mode again.
    Q_INVOKABLE void retryRejected();
    Q_INVOKABLE void stop(bool disarm);
    Q_INVOKABLE void choose(const QString& id);
    Q_INVOKABLE void setAutoGateway(bool on);
    // The rules editor, returning to `parent` ("settings" or "protection").
    Q_INVOKABLE void openRules(const QString& parent);
    // Puts the local proxy's address for the scheme on the clipboard and shows "Готово" briefly.
    Q_INVOKABLE void copyAddress(const QString& scheme);

signals:
    void changed();

private:
    void refreshRows();

    Client& client_;
    Clipboard* clipboard_;
    RowList modeRows_;
    RowList serverRows_;
};

}  // namespace velmor
