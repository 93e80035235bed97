#pragma once

// The model as the panel's QML reads it: the client's fields in plain texts and flags, and its
// commands. It keeps nothing of its own; every read goes to the client, and any change of the
// client's published fields is announced as one change of all of them.

#include <QObject>
#include <QString>

#include "Model/Client.h"

namespace velmor {

class PanelModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString page READ page WRITE setPage NOTIFY changed)
    Q_PROPERTY(QString rulesParent READ rulesParent WRITE setRulesParent NOTIFY changed)
    Q_PROPERTY(bool confirming READ confirming WRITE setConfirming NOTIFY changed)
    Q_PROPERTY(bool confirmDisable READ confirmDisable WRITE setConfirmDisable NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString problem READ problem NOTIFY changed)
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QString protection READ protection NOTIFY changed)
    Q_PROPERTY(QString reason READ reason NOTIFY changed)
    Q_PROPERTY(bool hasGateway READ hasGateway NOTIFY changed)
    Q_PROPERTY(bool proxy READ proxy NOTIFY changed)
    Q_PROPERTY(bool autoGateway READ autoGateway NOTIFY changed)
    Q_PROPERTY(QString subscriptionHost READ subscriptionHost NOTIFY changed)
    Q_PROPERTY(bool hasServers READ hasServers NOTIFY changed)
    Q_PROPERTY(bool hasSelected READ hasSelected NOTIFY changed)
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(bool checkingConnection READ checkingConnection NOTIFY changed)
    Q_PROPERTY(QString connectionTitle READ connectionTitle NOTIFY changed)
    Q_PROPERTY(QString connectionDetail READ connectionDetail NOTIFY changed)

public:
    explicit PanelModel(Client& client, QObject* parent = nullptr);

    QString page() const;
    void setPage(const QString& page);
    QString rulesParent() const;
    void setRulesParent(const QString& page);
    bool confirming() const { return client_.confirming(); }
    void setConfirming(bool value) { client_.setConfirming(value); }
    bool confirmDisable() const { return client_.confirmDisable(); }
    void setConfirmDisable(bool value) { client_.setConfirmDisable(value); }
    bool busy() const { return client_.busy().has_value(); }
    QString problem() const;  // empty: none
    QString mode() const;
    QString protection() const;
    QString reason() const;  // empty: none
    bool hasGateway() const { return client_.state().hasGateway; }
    bool proxy() const { return client_.preferences().proxy; }
    bool autoGateway() const { return client_.preferences().auto_; }
    QString subscriptionHost() const;  // empty: no link, or a link without a host
    bool hasServers() const { return !client_.servers().empty(); }
    bool hasSelected() const { return client_.selected().has_value(); }
    bool active() const { return client_.active(); }
    bool checkingConnection() const { return client_.checkingConnection(); }
    QString connectionTitle() const;
    QString connectionDetail() const;

    // The connection-mode picker: a copy of the preferences with this proxy choice, no activity.
    Q_INVOKABLE void chooseProxy(bool proxy);
    // The brand button: a copy of the preferences with the gateway take-over flipped.
    Q_INVOKABLE void flipAuto();
    // The answer to the disconnect question.
    Q_INVOKABLE void stop(bool disarm);

signals:
    void changed();

private:
    Client& client_;
};

}  // namespace velmor
