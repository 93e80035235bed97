#pragma once

// Every fixed path and platform convention of the system, in one table. Code reads
// `platform()`; tests point it at temporary folders and built stand-ins with PlatformOverride.
//
// The table changes only at start-up, before any reader runs, and in tests between the steps
// they take; it is read without a lock, so nothing may change it while other threads use it.

#include <string>
#include <vector>

namespace velmor {

struct Platform {
    // Tools, by absolute path; the first five are our stand-ins, in the helper programs' folder.
    std::string netstat;
    std::string route;
    std::string arp;
    std::string sysctl;
    std::string pfctl;
    std::string env = "/usr/bin/env";
    std::string ps = "/bin/ps";
    std::string curl = "/usr/bin/curl";
    std::string dig = "/usr/bin/dig";
    std::string lsof = "/usr/bin/lsof";
    std::string nft = "/usr/sbin/nft";
    std::string ip = "/usr/sbin/ip";

    // The service's tunnel probe asks https://<probeHost>/generate_204 for a 204 answer through the
    // tunnel; under protection dig asks publicResolver for server addresses from the uplink.
    // Tests point both at hosts of their own ("127.0.0.1:<port>").
    std::string probeHost = "www.gstatic.com";
    std::string publicResolver = "1.1.1.1";

    // State files and folders of the service.
    std::string protectionRecord = "/var/lib/ru.tramix.VelmorConnect.protection";
    std::string pfToken = "/run/ru.tramix.VelmorConnect.pf-token";
    std::string helperToolsDir = "/var/lib/ru.tramix.VelmorConnect.Service";
    std::string rulesStore = "/var/lib/ru.tramix.VelmorConnect.Service/velmor-rules";
    // The control socket, in a root-owned folder that everyone may search (mode 0755); the
    // socket itself lets every local user connect, and the service checks each peer.
    std::string serviceSocketDir = "/run/ru.tramix.VelmorConnect.Service";
    std::string serviceSocket = "/run/ru.tramix.VelmorConnect.Service/control";
    // Locked by the running service for its whole life, and by `--disable-protection` while it works.
    std::string serviceLock = "/run/ru.tramix.VelmorConnect.Service.lock";
    // Tests only: a file holding the console user's uid in decimal, read instead of
    // systemd-logind, and only while it is a root-owned regular file that group and others cannot
    // write. Empty asks logind.
    std::string consoleUserFile;
    // The application's code hash as the installer wrote it for the service unit, which hands it to
    // the service ("VELMOR_CLIENT_HASH=" and 40 hexadecimal digits). The application reads it only
    // to tell the user why the service turns it away.
    std::string clientHashFile = "/etc/velmor-connect/client-hash";

    // The pfctl stand-in's own state (enable references and the loaded anchor).
    std::string pfctlState = "/run/ru.tramix.VelmorConnect.pfctl-state";

    // DNS configuration: systemd-resolved (its runtime folder and bus tool), and a JSON file
    // that replaces the whole network-service store (tests; empty reads the live system).
    std::string resolvedRuntimeDir = "/run/systemd/resolve";
    std::string busctl = "/usr/bin/busctl";
    std::string dynamicStoreFixture;

    // Files the corporate VPN client's DNS helper keeps; absent means no journal, no session.
    std::string corporateDnsJournal = "/var/db/orvena-vpn-dns/journal";
    std::string corporateDnsSession = "/var/db/orvena-vpn-dns/session";

    // System facts.
    std::string procRoot = "/proc";
    std::string resolvConf = "/etc/resolv.conf";
    std::string osRelease = "/etc/os-release";
    // Where `ip netns` keeps its named network namespaces.
    std::string netnsDir = "/run/netns";

    // Interface-name classes, by name prefix.
    std::vector<std::string> physicalInterfaces = {"en", "eth", "wl"};
    std::vector<std::string> foreignTunnelInterfaces = {"utun", "tun", "ppp", "ipsec", "wg"};
    // Virtual tunnel devices (utun; tun and wg here): their link routes are no attached networks.
    std::vector<std::string> tunnelDeviceInterfaces = {"utun", "tun", "wg"};
    // Our own tunnel is always utunN.
    std::string ownTunnelPrefix = "utun";
    // The name our tun devices are given (sing-box would call them tun0 here).
    std::string ownTunnelName = "utun42";

    static Platform defaults();
    // The defaults with every helper program taken from `dir`.
    static Platform withToolsDir(const std::string& dir);
};

// The process-wide table.
Platform& platform();

// Replaces the table for one scope (tests), restoring the previous one after.
class PlatformOverride {
public:
    explicit PlatformOverride(Platform replacement);
    ~PlatformOverride();
    PlatformOverride(const PlatformOverride&) = delete;
    PlatformOverride& operator=(const PlatformOverride&) = delete;

private:
    Platform saved_;
};

// Whether an interface name begins with one of the class's prefixes.
bool interfaceInClass(const std::string& name, const std::vector<std::string>& prefixes);

}  // namespace velmor
