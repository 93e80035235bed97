// The main of the test programs that open the real panel window: the application prepared as the
// tray program prepares it, then GoogleTest.

#include <QApplication>
#include <gtest/gtest.h>

#include "App/TrayApplication.h"

int main(int argc, char** argv) {
    velmor::prepareTrayApplication();
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
