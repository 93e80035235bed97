// Qt Quick Test's main for the panel's QML, with the symbol images the views ask for.

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include "App/SymbolImages.h"

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        velmor::SymbolImages::useSymbolicTheme();
        engine->addImageProvider(QStringLiteral("symbol"), new velmor::SymbolImages);
        // Where the screenshot test leaves its pictures; empty: it takes none.
        const QString screenshots = qEnvironmentVariable("VELMOR_SCREENSHOTS");
        if (!screenshots.isEmpty()) QDir().mkpath(screenshots);
        engine->rootContext()->setContextProperty(QStringLiteral("screenshotFolder"), screenshots);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(panel, Setup)

#include "QmlTestMain.moc"
