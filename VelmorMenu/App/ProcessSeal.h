#pragma once

// The first thing the application does: it makes itself non-dumpable, so that no other process of
// its user can attach to it, read or write its memory or take its descriptors (the service admits
// only a process sealed so), and drops the variables through which the loader, Qt or the web
// engine would pull in code from outside the installation, for itself and for its children. A
// library the loader already took in is still mapped; the service refuses a process that maps code
// from a file root does not own.

namespace velmor {

// False when the process could not be made non-dumpable; the variables are dropped either way.
bool sealApplicationProcess();

}  // namespace velmor
