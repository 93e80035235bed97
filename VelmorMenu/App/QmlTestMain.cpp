// Qt Quick Test's main for the panel's QML, with the symbol images the views ask for.

#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include "App/SymbolImages.h"

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        velmor::SymbolImages::useSymbolicTheme();
        engine->addImageProvider(QStringLiteral("symbol"), new velmor::SymbolImages);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(panel, Setup)

#include "QmlTestMain.moc"
