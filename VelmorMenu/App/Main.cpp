// velmor-connect: the tray application.

#include <QApplication>

#include "App/ProcessSeal.h"
#include "App/TrayApplication.h"

// Seals the process and prepares the tray before QApplication exists, then runs the application to
// its end.
int main(int argc, char** argv) {
    velmor::sealApplicationProcess();
    velmor::prepareTrayApplication();
    QApplication application(argc, argv);
    return velmor::runTrayApplication(application);
}
