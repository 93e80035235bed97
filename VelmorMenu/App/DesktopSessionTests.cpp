/*
 * Runs Desktop against a real session bus, where the test itself plays the portal, and against
 * GSettings held in memory. A test that needs a portal calls servePortal before it builds a
 * Desktop, because the constructor reads the scheme once; later changes are sent as signals or
 * written to the settings, and the event loop runs until Desktop has caught up. The bus must have
 * no other owner of the portal's name.
 */
#include "App/Desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "TestSupport/ClientHarness.h"

// The desktop portal's settings, as far as the colour scheme goes.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    uint scheme = 0;  // 0 no preference, 1 dark, 2 light

public slots:
    // The value is wrapped twice, the slot's own variant around another, so that prefersDark has
    // two layers to remove.
    QDBusVariant Read(const QString& group, const QString& key) {
        if (group != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant());
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }
};

namespace velmor {
namespace {

class DesktopTest : public ::testing::Test {
protected:
    // Has to come before the first GSettings object, which settles the backend for the process.
    // The memory backend leaves the user's settings alone and lets a write through interface reach
    // the object inside Desktop.
    static void SetUpTestSuite() { qputenv("GSETTINGS_BACKEND", "memory"); }

    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
        interface = g_settings_new("org.gnome.desktop.interface");
        // The memory backend outlives a test, so the starting value is written each time.
        g_settings_set_boolean(interface, "enable-animations", TRUE);
    }
    void TearDown() override {
        if (portalThread.isRunning()) {
            QDBusConnection bus(portalBus);
            bus.unregisterService("org.freedesktop.portal.Desktop");
            bus.unregisterObject("/org/freedesktop/portal/desktop");
            portalThread.quit();
            // Once the thread has ended, nothing can run in portal while the fixture is destroyed.
            portalThread.wait();
            QDBusConnection::disconnectFromBus(portalBus);
        }
        g_object_unref(interface);
    }
    // On a connection of its own and a thread of its own, so that it answers the blocking read
    // and its signals come from the name's owner.
    void servePortal() {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, portalBus);
        ASSERT_TRUE(bus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
        portal.moveToThread(&portalThread);
        portalThread.start();
        // Claimed last: whoever finds the name also finds the object and its running thread.
        ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));
    }
    void emitScheme(uint scheme) {
        auto signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                                 "SettingChanged");
        // One wrapping here, against two in the reply to Read.
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(scheme));
        QDBusConnection(portalBus).send(signal);
    }

    const QString portalBus = QStringLiteral("portal");
    QThread portalThread;
    FakePortal portal;
    GSettings* interface = nullptr;
};

TEST_F(DesktopTest, LightWhenNoPortalAnswers) {
    Desktop desktop;
    EXPECT_FALSE(desktop.dark());
}

struct SchemeRow {
    const char* name;
    uint scheme;
    bool dark;
};

class DesktopScheme : public DesktopTest, public ::testing::WithParamInterface<SchemeRow> {};

TEST_P(DesktopScheme, FollowsThePortal) {
    // Set before the thread starts, as Read runs there.
    portal.scheme = GetParam().scheme;
    servePortal();
    Desktop desktop;
    EXPECT_EQ(desktop.dark(), GetParam().dark);
}

INSTANTIATE_TEST_SUITE_P(Rows, DesktopScheme,
                         ::testing::Values(SchemeRow{"NoPreference", 0, false}, SchemeRow{"Dark", 1, true},
                                           SchemeRow{"Light", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopTest, FollowsASchemeChangeWhileRunning) {
    servePortal();
    Desktop desktop;
    ASSERT_FALSE(desktop.dark());
    QSignalSpy changes(&desktop, &Desktop::darkChanged);
    // portal.scheme is still 0, so dark can only come from the signal's argument.
    emitScheme(1);
    ASSERT_TRUE(testing::processUntil([&] { return desktop.dark(); }));
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(DesktopTest, NoAnimationWhileTheDesktopTurnsThemOff) {
    // This write is met by the constructor's read, the one below by the change handler.
    g_settings_set_boolean(interface, "enable-animations", FALSE);
    Desktop desktop;
    EXPECT_TRUE(desktop.reducedMotion());
    g_settings_set_boolean(interface, "enable-animations", TRUE);
    ASSERT_TRUE(testing::processUntil([&] { return !desktop.reducedMotion(); }));
}

}  // namespace
}  // namespace velmor

#include "DesktopSessionTests.moc"
