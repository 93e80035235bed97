/*
 * Picks the panel's Russian wording for a service snapshot through chains of early returns, so the
 * order of the checks is the order of priority. An unavailable service or failed protection is
 * mostly tested before the protection mode, because it makes that mode unreliable as a text. The
 * same protection can read differently with and without a running tunnel, which is what active
 * decides. elapsed stands apart: it formats a number of seconds and reads no snapshot.
 */
#include "Model/StatusTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace velmor::status {

namespace {

bool protectionOn(const Snapshot& state) { return state.protection != ProtectionMode::off; }

}  // namespace

bool active(const Snapshot& state) { return state.mode == Mode::vpn || state.mode == Mode::proxy; }

bool checkingConnection(const Snapshot& state, bool replied) {
    return state.mode != Mode::unavailable && !replied;
}

std::string protectionTitle(const Snapshot& state) {
    if (state.protectionFailed || state.mode == Mode::unavailable) return "Не подтверждено";
    if (state.protection == ProtectionMode::off) return "Kill Switch выключен";
    if (active(state)) return state.protection == ProtectionMode::smart ? "Kill Switch · Умный" : "Kill Switch · Строгий";
    if (state.protection == ProtectionMode::smart) return "Только прямые маршруты";
    return "Интернет заблокирован";
}

Line connection(const Snapshot& state, const std::optional<Line>& busy, bool replied, bool proxy,
                const std::vector<Endpoint>& servers) {
    if (busy) return *busy;
    // An unavailable service passes this check even before the first reply, so the strip reports
    // the lost service instead of an endless check.
    if (checkingConnection(state, replied)) return {"Проверяем подключение…", ""};
    auto running = [&] {
        // The service's report names the server, not the local selection.
        if (state.serverID)
            for (const auto& server : servers)
                if (server.id() == *state.serverID) return server.name;
        // A missing id and an id absent from the list both end here, which leaves the detail line
        // empty.
        return std::string();
    };
    switch (state.mode) {
        case Mode::stopped: {
            // The proxy flag matters in this case alone: Mode::stopped does not say which kind of
            // connection is off, while the running modes speak for themselves.
            std::string title = proxy ? "Прокси отключён" : "VPN отключён";
            if (state.protectionFailed) return {title, "Защита не подтверждена"};
            switch (state.protection) {
                case ProtectionMode::smart: return {title, "Только прямые"};
                case ProtectionMode::strict: return {title, "Интернет закрыт"};
                case ProtectionMode::off: return {title, "Через обычную сеть"};
            }
            return {title, ""};
        }
        case Mode::vpn: return {"VPN подключён", running()};
        case Mode::proxy: return {"Прокси включён", running()};
        case Mode::gateway: return {"Gateway подключён", "Домашняя сеть"};
        case Mode::paused: return {"Velmor на паузе", "Проверка сети"};
        case Mode::unavailable: return {"Служба недоступна", "Нет данных"};
    }
    return {"", ""};
}

std::string personal(const Snapshot& state) {
    // These two modes are named before the failure check, so vpn with failed protection keeps its
    // name, while proxy with failed protection reads "Неизвестно".
    if (state.mode == Mode::vpn) return "Velmor VPN";
    if (state.mode == Mode::gateway) return "Velmor Gateway";
    if (state.protectionFailed || state.mode == Mode::unavailable) return "Неизвестно";
    if (state.protection == ProtectionMode::smart) return "Прямые маршруты";
    if (state.protection == ProtectionMode::strict) return "Заблокирован";
    if (state.mode == Mode::paused) return "Неизвестно";
    return "Обычная сеть";
}

std::string work(const Snapshot& state) {
    if (state.mode == Mode::unavailable) return "Неизвестно";
    switch (state.work) {
        case Work::none: return "Нет подключения";
        case Work::office: return "Сеть офиса";
        case Work::split:
        case Work::managed: return "OrvenaVPN";
        case Work::unknown: return "Неизвестно";
    }
    return "Неизвестно";
}

std::string dns(const Snapshot& state) {
    if (state.mode == Mode::unavailable || state.mode == Mode::paused || state.protectionFailed) return "Неизвестно";
    // Has to precede the strict check below: strict with vpn reads "По правилам", strict while
    // stopped reads "Ограничен".
    if (protectionOn(state) && active(state)) return "По правилам";
    if (state.protection == ProtectionMode::smart) return "По правилам";
    if (state.protection == ProtectionMode::strict) return "Ограничен";
    if (state.work == Work::managed) return "DNS компании";
    if (state.work == Work::split) return "Раздельный DNS";
    if (state.work == Work::none && state.mode == Mode::vpn) return "DNS через Velmor";
    return "Системный DNS";
}

std::string elapsed(double seconds, bool words) {
    // A far-off or broken start time must not stop the panel: it shows as 0, or at the bound.
    constexpr double bound = 9'000'000'000'000.0;
    std::int64_t total = 0;
    // Casting NaN or a value beyond int64 is undefined, so both are dealt with before the cast:
    // 1e300 becomes 9e12 seconds, which prints as 2500000000 hours.
    if (std::isfinite(seconds) && seconds > 0) total = static_cast<std::int64_t>(std::min(seconds, bound));
    // For 3725.9 the total is 3725: 3725 / 3600 = 1 hour, 62 % 60 = 2 minutes and 3725 % 60 = 5
    // seconds.
    long long h = total / 3600, m = (total / 60) % 60, s = total % 60;
    char buffer[96];
    if (words)
        std::snprintf(buffer, sizeof buffer, "%lld ч %lld мин %lld с", h, m, s);
    else
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", h, m, s);
    return buffer;
}

}  // namespace velmor::status
