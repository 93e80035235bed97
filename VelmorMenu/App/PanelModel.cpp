/*
 * Turns the client's typed fields into the texts QML reads, and QML's writes back into client
 * calls. The constructor forwards each listed client signal to changed, which makes QML read the
 * properties again. Page names go through Qt's meta-enum both ways, and a name it does not know is
 * dropped without an error. The preference commands alter a copy and submit it through the
 * client's update.
 */
#include "App/PanelModel.h"

#include <QMetaEnum>
#include <QUrl>

namespace velmor {

namespace {

// The length is passed because a string_view need not end in a null byte.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

QString text(const std::string& value) { return text(std::string_view(value)); }

QString text(const std::optional<std::string>& value) { return value ? text(*value) : QString(); }

QString pageName(Client::Page page) { return QString::fromLatin1(QMetaEnum::fromType<Client::Page>().valueToKey(int(page))); }

// Names match exactly as the enum spells them: protection gives a page, Settings gives none.
std::optional<Client::Page> parsePage(const QString& name) {
    bool ok = false;
    const int value = QMetaEnum::fromType<Client::Page>().keyToValue(name.toLatin1().constData(), &ok);
    if (!ok) return std::nullopt;
    return static_cast<Client::Page>(value);
}

}  // namespace

PanelModel::PanelModel(Client& client, QObject* parent) : QObject(parent), client_(client) {
    // The signals share one pointer type, which this list requires; one with other parameters
    // needs its own connect.
    for (auto signal : {&Client::preferencesChanged, &Client::serversChanged, &Client::stateChanged,
                        &Client::busyChanged, &Client::problemChanged, &Client::lastUpdateChanged,
                        &Client::readyChanged, &Client::pageChanged, &Client::confirmingChanged,
                        &Client::confirmDisableChanged})
        connect(&client_, signal, this, &PanelModel::changed);
}

QString PanelModel::page() const { return pageName(client_.page()); }

void PanelModel::setPage(const QString& page) {
    if (const auto value = parsePage(page)) client_.setPage(*value);
}

QString PanelModel::rulesParent() const { return pageName(client_.rulesParent); }

// rulesParent is a plain field of the client, written here without a client signal, so the change
// is announced here.
void PanelModel::setRulesParent(const QString& page) {
    const auto value = parsePage(page);
    if (!value || *value == client_.rulesParent) return;
    client_.rulesParent = *value;
    emit changed();
}

QString PanelModel::problem() const { return text(client_.problem()); }
QString PanelModel::mode() const { return text(rawValue(client_.state().mode)); }
QString PanelModel::protection() const { return text(rawValue(client_.state().protection)); }
QString PanelModel::reason() const { return text(client_.state().reason); }

QString PanelModel::subscriptionHost() const {
    const auto& link = client_.preferences().subscription;
    if (!link) return {};
    // A link that strict parsing rejects gives an invalid QUrl, whose host is empty.
    return QUrl(text(*link), QUrl::StrictMode).host();
}

QString PanelModel::connectionTitle() const { return text(client_.connection().title); }
QString PanelModel::connectionDetail() const { return text(client_.connection().detail); }

void PanelModel::chooseProxy(bool proxy) {
    Preferences next = client_.preferences();
    next.proxy = proxy;
    client_.update(next, std::nullopt);
}

void PanelModel::flipAuto() {
    Preferences next = client_.preferences();
    next.auto_ = !next.auto_;
    client_.update(next, std::nullopt);
}

void PanelModel::stop(bool disarm) { client_.stop(disarm); }

}  // namespace velmor
