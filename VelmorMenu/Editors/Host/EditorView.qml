import QtQuick
import QtWebEngine

// One editor page inside the panel, served by its EditorSession. The browser profile is the
// view's own and off the record, so nothing the page stores outlives the view; being the view's
// child, it goes after the view when the panel ends the editor.
WebEngineView {
    id: view
    objectName: "editorView"
    // The EditorSession that serves this view.
    required property QtObject session
    // The panel's scheme, from the slot the view is placed in; the page follows it.
    readonly property bool dark: parent !== null && parent.dark === true
    function giveScheme() { runJavaScript("window.VelmorEditor && window.VelmorEditor.setScheme('" + (dark ? "dark" : "light") + "')") }
    onDarkChanged: giveScheme()

    backgroundColor: "transparent"
    profile: WebEngineProfile {
        offTheRecord: true
        httpCacheType: WebEngineProfile.MemoryHttpCache
        persistentCookiesPolicy: WebEngineProfile.NoPersistentCookies
        spellCheckEnabled: false
    }
    settings.javascriptCanOpenWindows: false
    settings.localContentCanAccessRemoteUrls: false
    settings.localContentCanAccessFileUrls: false
    settings.pluginsEnabled: false
    webChannel: session.channel

    onNavigationRequested: function(request) {
        if (view.session.allows(request.url, request.isMainFrame)) request.accept()
        else request.reject()
    }
    // No window opens: the request is left unanswered.
    onNewWindowRequested: function(request) {}
    onContextMenuRequested: function(request) { request.accepted = true }
    onLoadingChanged: function(info) {
        if (info.status === WebEngineView.LoadStartedStatus) return
        view.giveScheme()
        view.session.loaded()
    }

    Connections {
        target: view.session
        function onScript(source) { view.runJavaScript(source) }
    }

    Component.onCompleted: {
        const handler = WebEngine.script()
        handler.name = "velmor"
        handler.sourceCode = session.handlerScript
        handler.injectionPoint = WebEngineScript.DocumentCreation
        handler.worldId = WebEngineScript.MainWorld
        handler.runsOnSubFrames = false
        userScripts.insert(handler)
        // The scheme is there before the page's first paint.
        const scheme = WebEngine.script()
        scheme.name = "scheme"
        scheme.sourceCode = "window.velmorScheme = '" + (dark ? "dark" : "light") + "';"
        scheme.injectionPoint = WebEngineScript.DocumentCreation
        scheme.worldId = WebEngineScript.MainWorld
        scheme.runsOnSubFrames = false
        userScripts.insert(scheme)
        if (session.url.toString() !== "") url = session.url
        else loadHtml(session.notice)
    }
}
