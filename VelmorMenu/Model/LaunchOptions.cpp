/*
 * Searches the entire argument list for each option, so order, repeats and unknown arguments make
 * no difference.
 */
#include "Model/LaunchOptions.h"

namespace velmor {

LaunchOptions LaunchOptions::parse(const QStringList& arguments) {
    LaunchOptions options;
    options.connect = arguments.contains(QLatin1String("--connect"));
    options.updateRules = arguments.contains(QLatin1String("--update-rules"));
    return options;
}

}  // namespace velmor
