/*
 * Writes the network model as one line of text per value, each larger printer calling the smaller
 * ones for its parts.
 */
#include "TestSupport/NetworkPrinters.h"

namespace velmor {
namespace {

// Writes a leading blank, the name and the items separated by blanks: "dns" with two entries gives
// " dns=[a b]", an empty set " dns=[]".
void printSet(const char* name, const std::set<std::string>& set, std::ostream* out) {
    *out << " " << name << "=[";
    const char* separator = "";
    for (const auto& item : set) {
        *out << separator << item;
        separator = " ";
    }
    *out << "]";
}

}  // namespace

void PrintTo(const Uplink& uplink, std::ostream* out) { *out << uplink.device << " via " << uplink.router; }

void PrintTo(const Routes& r, std::ostream* out) {
    *out << "{uplink=";
    if (r.uplink)
        PrintTo(*r.uplink, out);
    else
        *out << "none";
    *out << " fullTunnel=" << r.fullTunnel << " foreignTunnel=" << r.foreignTunnel
         << " interfaceConflict=" << r.interfaceConflict;
    printSet("work", r.work, out);
    *out << " workRoutes={";
    for (const auto& [device, prefixes] : r.workRoutes) {
        *out << " " << device << ":";
        printSet("", prefixes, out);
    }
    *out << " }";
    printSet("attached", r.attached, out);
    *out << "}";
}

void PrintTo(const Network& n, std::ostream* out) {
    *out << "{routes=";
    PrintTo(n.routes, out);
    *out << " work=" << rawValue(n.work);
    // Sets print in sorted order, so equal values give equal text.
    printSet("dns", n.dns, out);
    printSet("domains", n.domains, out);
    *out << " source=\"" << n.source << "\" routerIdentity=\"" << n.routerIdentity << "\"}";
}

}  // namespace velmor
