#pragma once

// The bridge between one editor page (rules or local networks) and the client: it pushes the
// client's state into the page whenever that state changes, and turns the page's messages into the
// client's commands. It knows the page only as something that runs a script, so it is tested
// against a stand-in and hosted by the web view in the application.

#include <functional>
#include <optional>
#include <string>

#include <QObject>

#include "Model/Client.h"
#include "Support/Json.h"

namespace velmor {

// What the bridge needs of the page: run one script in the page's own world, asynchronously;
// its result and any script error are ignored.
class EditorSurface {
public:
    virtual ~EditorSurface() = default;
    virtual void run(const std::string& script) = 0;
};

class EditorBridge final : public QObject {
    Q_OBJECT

public:
    // The rules in use: the name of their folder, which changes with every new release, and
    // their index (none while no good package is installed).
    struct RuleIndex {
        std::function<std::string()> catalogVersion;
        std::function<std::optional<std::string>()> index;
        // The rule store of the platform table.
        static RuleIndex installed();
    };

    // The largest message the page may post, as compact JSON.
    static constexpr std::size_t messageLimit = 98'304;

    // Serves the editor of the client's current page: networks, or rules for every other page.
    EditorBridge(Client& client, EditorSurface& surface, RuleIndex rules = RuleIndex::installed(),
                 QObject* parent = nullptr);

    Client::Page page() const { return page_; }

    // The page finished loading: it gets the whole state again, the rule index with it.
    void loaded();
    // Pushes the current state when it differs from the last one pushed.
    void refresh();
    // One message the page posted; `mainFrame` says whether the page's main frame sent it.
    void receive(const json::Value& body, bool mainFrame = true);

private:
    void refreshRules();
    void refreshNetworks();
    void receiveRules(const json::Value& body);
    void receiveNetworks(const json::Value& body);
    void push(const char* function, const json::Value& state);

    Client& client_;
    EditorSurface& surface_;
    RuleIndex rules_;
    const Client::Page page_;
    bool loaded_ = false;
    // The JSON of the last state pushed, without the index.
    std::optional<std::string> previous_;
    bool sentIndex_ = false;
    std::optional<std::string> catalogVersion_;
};

}  // namespace velmor
