/*
 * Takes both look settings once in the constructor, writing the fields directly with no signal,
 * and afterwards keeps them current over two separate channels. The portal's D-Bus signal ends in
 * setDark, a GSettings handler in readAnimations; each emits only when its value differs.
 * interfaceSettings_ stays null when the schema or its key is not installed, and then no handler
 * exists either, so readAnimations can count on the object.
 */
#include "App/Desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

// GLib names a field "signals", which Qt keeps as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

namespace velmor {

namespace {

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* portalSettings = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* colourScheme = "color-scheme";
constexpr const char* interfaceSchema = "org.gnome.desktop.interface";
constexpr const char* animationsKey = "enable-animations";

// The portal wraps the value in one or two variants; 1 is "prefer dark".
bool prefersDark(QVariant value) {
    // Peels however many layers there are: a reply of variant(variant(1)) takes two rounds to
    // reach 1.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        QDBusVariant inner;
        value.value<QDBusArgument>() >> inner;
        value = inner.variant();
    }
    // What is no number converts to 0 and so counts as light, as do 0 and 2.
    return value.toUInt() == 1;
}

}  // namespace

Desktop::Desktop(QObject* parent) : QObject(parent) {
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // Subscribed before the read, so that a change between the two is not missed.
        bus.connect(portalService, portalPath, portalSettings, "SettingChanged", this,
                    SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
        auto call = QDBusMessage::createMethodCall(portalService, portalPath, portalSettings, "Read");
        call << QString::fromLatin1(appearance) << QString::fromLatin1(colourScheme);
        // Holds the constructor up for at most a second; an error or timeout leaves dark_ false.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            dark_ = prefersDark(reply.arguments().first());
    }

    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // g_settings_new ends the process when the schema is missing, and reading a missing key does
    // too, so both are checked first.
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, interfaceSchema, TRUE) : nullptr;
    if (schema && g_settings_schema_has_key(schema, animationsKey)) {
        auto* settings = g_settings_new(interfaceSchema);
        interfaceSettings_ = settings;
        g_signal_connect_swapped(settings, "changed::enable-animations",
                                 G_CALLBACK(+[](Desktop* self) { self->readAnimations(); }), this);
        // GSettings reports a change only for a key read since the handler was connected, so this
        // read has to follow it.
        reducedMotion_ = !g_settings_get_boolean(settings, animationsKey);
    }
    if (schema) g_settings_schema_unref(schema);
}

Desktop::~Desktop() {
    if (interfaceSettings_) g_object_unref(static_cast<GSettings*>(interfaceSettings_));
}

void Desktop::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group == QLatin1String(appearance) && key == QLatin1String(colourScheme))
        setDark(prefersDark(value.variant()));
}

void Desktop::setDark(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    emit darkChanged();
}

void Desktop::readAnimations() {
    const bool reduced = !g_settings_get_boolean(static_cast<GSettings*>(interfaceSettings_), animationsKey);
    if (reduced == reducedMotion_) return;
    reducedMotion_ = reduced;
    emit reducedMotionChanged();
}

}  // namespace velmor
