#include "TestSupport/ServiceHarness.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "LinuxPlatform/PacketFilter/PfTranslator.h"
#include "Protection/Protection.h"
#include "Records/ServiceIdentity.h"
#include "Support/Json.h"
#include "TestSupport/ConfigurationSamples.h"
#include "TestSupport/UnixSockets.h"
#include "TestSupport/sing-box/SingBoxStandIn.h"

namespace velmor::testing {

namespace {

void copyProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    // The copy would otherwise carry the mode of its source, so the mode is set for root and other
    // users alike.
    std::filesystem::permissions(to, std::filesystem::perms(0755));
}

void writeFile(const std::filesystem::path& path, const std::string& text, unsigned mode) {
    std::filesystem::create_directories(path.parent_path());
    // The text goes to a neighbouring file that is renamed over the target, so a reader finds the
    // old contents or the new, not half of them.
    auto temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The block above has closed the stream, so the text is flushed before the file gets its mode
    // and its final name.
    std::filesystem::permissions(temporary, std::filesystem::perms(mode));
    std::filesystem::rename(temporary, path);
}

// Whether a socket bound at `socket` listens in the network namespace of process `pid`. The file
// appears at bind, before listen, so its existence alone lets a connection be refused.
bool listening(pid_t pid, const std::filesystem::path& socket) {
    // This table shows the namespace of the given process, so the test can look from outside it,
    // and without making a connection.
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, path;
        // Unnamed sockets have no path column; the last extraction fails and the line is skipped.
        if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path)) continue;
        // __SO_ACCEPTCON: listen() was called.
        if (path == socket.string() && flags == "00010000") return true;
    }
    return false;
}

// Waits up to ten seconds for the started program to listen on the socket; throws `what` when it
// does not, or ends first.
void awaitSocket(ChildProcess& program, const std::filesystem::path& socket, const char* what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listening(program.pid(), socket)) {
        // The zero wait only asks whether the program has ended, so an early exit is reported at
        // once and not after ten seconds.
        if (std::chrono::steady_clock::now() > deadline || program.finished(std::chrono::milliseconds(0)))
            throw std::runtime_error(what);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

ServiceClient::ServiceClient(int fd, std::unique_ptr<ChildProcess> relay) : fd_(fd), relay_(std::move(relay)) {}

ServiceClient::~ServiceClient() {
    // Closing the connection first lets the relay see its input end before it is stopped.
    end();
    if (relay_) relay_->stop();
}

bool ServiceClient::greeted(std::chrono::milliseconds within) {
    if (greeted_) return true;
    auto first = controlframe::read(fd_, controlframe::maxAnswer, within);
    greeted_ = first.outcome == controlframe::Outcome::frame && first.frame.call == controlframe::greetingCall &&
               first.frame.payload.empty();
    return greeted_;
}

bool ServiceClient::send(const ControlFrame& frame) {
    return greeted() && controlframe::write(fd_, frame, std::chrono::seconds(10));
}

bool ServiceClient::sendBytes(const std::string& bytes) {
    if (!greeted()) return false;
    for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

controlframe::ReadResult ServiceClient::receive(std::chrono::milliseconds timeout) {
    return controlframe::read(fd_, controlframe::maxAnswer, timeout);
}

// Sends one request and takes the next frame as its answer. A failed send, a timeout or any other
// outcome than a frame gives nothing. A frame with another call number fails the test, but its
// payload is still returned.
std::optional<std::string> ServiceClient::call(const Request& request, std::chrono::milliseconds timeout) {
    // The number is used up even when the send fails, so no two calls of one client share it.
    auto id = next_++;
    if (!send({id, request.encode()})) return std::nullopt;
    auto answer = receive(timeout);
    if (answer.outcome != controlframe::Outcome::frame) return std::nullopt;
    EXPECT_EQ(answer.frame.call, id);
    return answer.frame.payload;
}

// An empty payload is treated like a missing answer and is not decoded.
std::optional<Response> ServiceClient::perform(const Request& request) {
    auto answer = call(request);
    if (!answer || answer->empty()) return std::nullopt;
    return Response::decode(*answer);
}

void ServiceClient::end() {
    if (fd_ >= 0) ::close(fd_);
    // Clearing the descriptor lets a test call end() and the destructor call it again without
    // closing a reused number.
    fd_ = -1;
}

// Needs a client that was made with a relay, as connect() does.
bool ServiceClient::relayEnded(std::chrono::milliseconds within) { return relay_->finished(within); }

pid_t ServiceClient::pid() const { return relay_->pid(); }

ServiceHarness::ServiceHarness() : ServiceHarness(Programs{VELMOR_SERVICE_PROGRAM, standInDir()}) {}

// The installed directory supplies both the service and the tools; the next constructor takes only
// the tools from it.
ServiceHarness::ServiceHarness(const std::filesystem::path& installed)
    : ServiceHarness(Programs{installed / "velmor-service", installed.string()}) {}

ServiceHarness::ServiceHarness(const std::filesystem::path& installed, const std::filesystem::path& serviceProgram)
    : ServiceHarness(Programs{serviceProgram, installed.string()}) {}

ServiceHarness::ServiceHarness(const Programs& programs) : home_("service"), router_("router") {
    const std::string& tools = programs.tools;
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    copyProgram(programs.service, program());
    copyProgram(singBoxStandIn(), program().parent_path() / "sing-box");
    copyProgram(VELMOR_CONTROL_RELAY, relay());
    copyProgram(VELMOR_CONTROL_RELAY, otherRelay());
    {
        std::ofstream out(otherRelay(), std::ios::binary | std::ios::app);
        out << '\0';
    }
    auto hash = codeHash(relay());
    if (!hash) throw std::runtime_error("relay cannot be hashed");
    hash_ = *hash;

    auto root = dir_.path();
    // A run whose arguments match the pattern in pfctlHold() does its work, then holds there
    // (its pid in pfctlHeld()) until the test kills it: the service waits on that step.
    const std::string state = "VELMOR_PFCTL_STATE=" + (root / "pfctl-state").string();
    writeFile(root / "tools" / "pfctl",
              "#!/bin/sh\necho \"$*\" >> " + pfctlLog().string() + "\nif [ -f " + pfctlHold().string() +
                  " ]; then\n  pattern=$(cat " + pfctlHold().string() + ")\n  case \"$*\" in\n  $pattern)\n    rm -f " +
                  pfctlHold().string() + "\n    " + state + " " + tools + "/pfctl \"$@\"\n    echo $$ > " +
                  pfctlHeld().string() + ".part && mv " + pfctlHeld().string() + ".part " + pfctlHeld().string() +
                  "\n    exec sleep 600;;\n  esac\nfi\n" + state + " exec " + tools + "/pfctl \"$@\"\n",
              0755);
    writeFile(root / "etc" / "resolv.conf", "nameserver 192.168.77.1\n", 0644);
    json::Value table = json::Value::object();
    for (const char* tool : {"netstat", "route", "arp", "sysctl"}) table[tool] = tools + "/" + tool;
    table["pfctl"] = (root / "tools" / "pfctl").string();
    table["protectionRecord"] = record().string();
    table["pfToken"] = (root / "state" / "pf-token").string();
    table["pfctlState"] = (root / "pfctl-state").string();
    table["helperToolsDir"] = (root / "helper").string();
    table["rulesStore"] = rulesStore().string();
    table["serviceSocketDir"] = (root / "run").string();
    table["serviceSocket"] = socket().string();
    table["serviceLock"] = (root / "service.lock").string();
    table["consoleUserFile"] = (root / "console-user").string();
    table["resolvConf"] = (root / "etc" / "resolv.conf").string();
    table["resolvedRuntimeDir"] = (root / "resolved").string();
    table_ = table;
    platformFile_ = (root / "platform.json").string();
    environment_ = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "VELMOR_PLATFORM_FILE=" + platformFile_};
    writeFile(platformFile_, json::write(table_), 0644);
    std::filesystem::create_directories(root / "state");
    std::filesystem::create_directories(root / "helper");
    setConsoleUser(consoleUid);

    home_.addVeth("en0", router_, "r0");
    home_.addAddress("en0", "192.168.77.2/24");
    router_.addAddress("r0", "192.168.77.1/24");
    home_.addRoute("default via 192.168.77.1 dev en0");
}

ServiceHarness::~ServiceHarness() {
    if (service_) kill();
    // Children outlive a killed service, as they do in use.
    for (pid_t child : singBoxes()) ::kill(child, SIGKILL);
    // Removes the firewall table if one is left. When there is none, nft fails and the result is
    // not looked at.
    nft({"delete", "table", "inet", std::string(pf::tableName)});
}

// Without a uid the file is removed, which stands for nobody at the console; otherwise it holds
// the number on one line, so 501 becomes "501" and a newline.
void ServiceHarness::setConsoleUser(std::optional<std::uint32_t> uid) const {
    auto path = dir_.path() / "console-user";
    if (!uid) {
        std::filesystem::remove(path);
        return;
    }
    writeFile(path, std::to_string(*uid) + "\n", 0644);
}

// Must come before start(): the certificate variable reaches the service only through the
// environment it is launched with.
void ServiceHarness::serveProbe() {
    home_.within([&] {
        probe_.emplace([](const HttpRequestSeen& request) {
            return HttpReply(request.target == "/generate_204" ? 204 : 404);
        });
    });
    table_["probeHost"] = "127.0.0.1:" + std::to_string(probe_->port());
    writeFile(platformFile_, json::write(table_), 0644);
    environment_.push_back("CURL_CA_BUNDLE=" + probe_->caFile());
}

void ServiceHarness::useRulesStore(const std::filesystem::path& store) {
    rulesStore_ = store;
    table_["rulesStore"] = store.string();
    writeFile(platformFile_, json::write(table_), 0644);
}

std::vector<pid_t> ServiceHarness::singBoxes() const {
    // The links in /proc name the resolved path, so symbolic links in the temporary directory's
    // own path have to be resolved before comparing.
    auto binary = std::filesystem::canonical(program().parent_path() / "sing-box");
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        // A link that cannot be read comes back as an empty path, which does not equal the binary.
        if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == binary)
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

void ServiceHarness::start() {
    if (service_) throw std::logic_error("service already started");
    // A service ended by kill() cannot remove its socket file, so a leftover is cleared before the
    // next one starts. A missing file is no error.
    std::filesystem::remove(socket());
    ChildLaunch launch{program().string(), {hash_}};
    launch.environment = environment_;
    launch.input = ChildStream::nullDevice();
    // Launched inside the home namespace, which the service and the children it starts inherit.
    service_ = home_.within([&] { return std::make_unique<ChildProcess>(launch); });
    awaitSocket(*service_, socket(), "service did not open its socket");
    started_ = std::chrono::steady_clock::now();
}

void ServiceHarness::startActivated(bool passSenders, const std::function<void()>& beforeStart) {
    if (service_) throw std::logic_error("service already started");
    std::filesystem::create_directories(activationSocket().parent_path());
    std::filesystem::permissions(activationSocket().parent_path(), std::filesystem::perms(0755));
    // The listening socket is made as the socket unit makes it (PassCredentials=yes, unless the
    // test asks for a socket without) and handed to systemd-socket-activate as a socket of its
    // own activation, at descriptor 3.
    int listening = home_.within([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("activation socket");
        auto address = unixAddress(activationSocket());
        if ((passSenders && !controlframe::passSenders(fd)) ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
            ::close(fd);
            throw std::runtime_error("activation socket");
        }
        return fd;
    });
    // As the socket unit's SocketMode=0666 makes it.
    std::filesystem::permissions(activationSocket(), std::filesystem::perms(0666));
    if (beforeStart) {
        beforeStart();
        // Until the connection it made is queued.
        pollfd queued{listening, POLLIN, 0};
        if (::poll(&queued, 1, 10'000) != 1) {
            ::close(listening);
            throw std::runtime_error("nothing connected before the start");
        }
    }
    std::string command = "exec 3<&0 0</dev/null; LISTEN_FDS=1 LISTEN_PID=$$ exec /usr/bin/systemd-socket-activate";
    for (const auto& variable : environment_) command += " '--setenv=" + variable + "'";
    command += " '" + program().string() + "' " + hash_;
    ChildLaunch launch{"/bin/sh", {"-c", command}};
    launch.environment = environment_;
    launch.input = ChildStream::descriptor(listening);
    launch.error = ChildStream::nullDevice();
    try {
        service_ = home_.within([&] { return std::make_unique<ChildProcess>(launch); });
    } catch (...) {
        ::close(listening);
        throw;
    }
    ::close(listening);
    awaitSocket(*service_, activationSocket(), "systemd-socket-activate did not listen");
    started_ = std::chrono::steady_clock::now();
}

pid_t ServiceHarness::pid() const { return service_ ? service_->pid() : -1; }

void ServiceHarness::kill() {
    if (!service_) return;
    ::kill(service_->pid(), SIGKILL);
    // Waits up to five seconds for the process to end before the object is dropped; clearing it is
    // what lets start() be called again.
    service_->finished(std::chrono::seconds(5));
    service_.reset();
}

// Runs the service program to its end with the given arguments, in an environment emptied except
// for the path and the platform file. With a uid, setpriv first switches user and group to that
// number and drops the other groups: 501 gives --reuid=501 and --regid=501.
CommandResult ServiceHarness::runOnce(const std::vector<std::string>& arguments, std::optional<std::uint32_t> uid) const {
    std::vector<std::string> argv;
    if (uid) {
        auto id = std::to_string(*uid);
        argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    argv.insert(argv.end(), {"/usr/bin/env", "-i", "PATH=/usr/bin:/usr/sbin:/bin:/sbin",
                             "VELMOR_PLATFORM_FILE=" + platformFile_, program().string()});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return home_.run(argv);
}

std::unique_ptr<ServiceClient> ServiceHarness::connect(std::optional<std::uint32_t> uid,
                                                       std::optional<std::filesystem::path> program,
                                                       std::optional<std::filesystem::path> socket) const {
    std::vector<std::string> command{(program ? *program : relay()).string(), (socket ? *socket : this->socket()).string()};
    if (uid) command.push_back(std::to_string(*uid));
    return connectThrough(command);
}

std::unique_ptr<ServiceClient> ServiceHarness::connectThrough(const std::vector<std::string>& command,
                                                              std::optional<std::vector<std::string>> environment) const {
    int fds[2];
    if (command.empty()) throw std::logic_error("no command");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ChildLaunch launch{command.front(), std::vector<std::string>(command.begin() + 1, command.end())};
    launch.environment = std::move(environment);
    launch.input = ChildStream::descriptor(fds[1]);
    launch.error = ChildStream::nullDevice();
    std::unique_ptr<ChildProcess> relay;
    try {
        relay = std::make_unique<ChildProcess>(launch);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    return std::make_unique<ServiceClient>(fds[0], std::move(relay));
}

void ServiceHarness::pause() const {
    if (service_) ::kill(service_->pid(), SIGSTOP);
}

void ServiceHarness::resume() const {
    if (service_) ::kill(service_->pid(), SIGCONT);
}

namespace {

std::size_t statusKilobytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
    return 0;
}

}  // namespace

std::size_t ServiceHarness::residentKilobytes() const { return statusKilobytes(pid(), "VmRSS"); }

std::size_t ServiceHarness::peakKilobytes() const { return statusKilobytes(pid(), "VmHWM"); }

CommandResult ServiceHarness::nft(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"/usr/sbin/nft"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return home_.run(argv);
}

bool ServiceHarness::tablePresent() const {
    // Any failure of nft reads as an absent table, not only a missing one.
    return nft({"list", "table", "inet", std::string(pf::tableName)}).status == 0;
}

std::size_t ServiceHarness::openDescriptors() const {
    auto path = std::filesystem::path("/proc") / std::to_string(pid()) / "fd";
    // With the error code the scan does not throw. When no service runs, pid() is -1, the
    // directory does not exist and the count is 0.
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(path, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}

Request readRequest() { return Request{Action{Action::Read{}}, 0}; }

Request applyRequest(std::uint64_t revision) {
    auto plan = samplePlan(false);
    // An address in place of the sample's host, the same one the subscription links use.
    plan.endpoint.host = "203.0.113.7";
    return Request{Action{Action::Apply{plan}}, revision};
}

Request strictRequest(std::uint64_t revision) {
    return Request{Action{Action::Protect{Protection(ProtectionMode::strict, {}, {})}}, revision};
}

std::string subscriptionBody() {
    std::string links;
    for (const auto& [port, name] : {std::pair{"443", "Amsterdam"}, std::pair{"8443", "Frankfurt"}})
        links += std::string("vless://8f0c2a56-1b7e-4d3a-9c41-2e6f5d7a8b90@203.0.113.7:") + port +
                 "?security=reality&type=tcp&flow=xtls-rprx-vision&sni=www.example.com&fp=chrome"
                 "&pbk=c2FtcGxlLXB1YmxpYy1rZXktZm9yLXRlc3RzLW9ubHk&sid=0123abcd#" +
                 name + "\n";
    // The body is Base64 over the whole list, two links on ports 443 and 8443, each ended by a
    // newline.
    return json::base64Encode(links);
}

// The condition is tried before the clock is looked at, so even a limit of zero gets one try. The
// last try may begin up to one 20 ms pause after the deadline, and a slow condition adds its own
// time.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace velmor::testing
