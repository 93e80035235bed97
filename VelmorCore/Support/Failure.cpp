/*
 * Maps each Failure to its user-facing text and back, with that text as the JSON form. One table,
 * built on first use, serves both directions: encoding indexes it by the case's number, decoding
 * scans it for an equal string and turns the index back into the case. Since only the text is
 * encoded, rewording a message changes the JSON form too.
 */
#include "Support/Failure.h"

#include <array>
#include <iterator>

namespace velmor {

namespace {

// In case order; the compiler holds the table to one message a case.
constexpr std::string_view messageTexts[] = {
    "Не удалось прочитать подписку. Проверьте ссылку и формат серверов.",
    "Подписка закончилась или исчерпан лимит.",
    "Не удалось загрузить подписку. Проверьте соединение.",
    "Порт 8082 занят. Остановите прежний прокси перед включением.",
    "Служба Velmor недоступна. Проверьте, что служба velmor-service установлена и запущена.",
    "Не удалось подтвердить путь до сервера через физическую сеть.",
    "Проверьте адреса локальных сетей и выбранные серверы.",
    "Не удалось проверить правила Velmor. Проверьте набор и условия.",
    "В системе настроены другие правила фильтра пакетов. Velmor не стал их менять.",
    "В фильтре пакетов есть открытые соединения. Закройте другие VPN и повторите попытку.",
    "Служба не смогла прочитать состояние фильтра пакетов. Перезапустите Velmor.",
    "Система отклонила правила Velmor. Проверьте версию клиента.",
    "Система не разрешила включить фильтр пакетов. Проверьте установку службы Velmor.",
    "После загрузки фильтр пакетов не подтвердил правила Velmor. Проверьте защиту ещё раз.",
    "Не удалось снять правила Velmor. Используйте инструкцию восстановления.",
    "Служба не смогла сохранить настройки защиты на компьютере.",
    "Для защиты нужна обычная сеть или рабочий VPN с раздельным DNS.",
    "Нет подходящего сетевого подключения. Проверьте раздел «Маршруты».",
    "Защита не подтверждена. Проверьте состояние фильтра и рабочей сети.",
    "sing-box не запустился. Проверьте сервер и параметры сети.",
    "Сервер не ответил через туннель. Проверьте соединение.",
    "Не удалось прочитать или обновить хранилище паролей.",
    "Состояние изменилось. Повторите действие.",
};
// Only the number of texts is checked: two swapped entries still compile and give each case the
// other's message.
static_assert(std::size(messageTexts) == failureCount);

// Holds std::string copies because message() returns a reference to one. The local static is built
// once, even under concurrent first calls, and the references last until static destruction.
const std::array<std::string, failureCount>& messages() {
    static const std::array<std::string, failureCount> table = [] {
        std::array<std::string, failureCount> strings;
        for (std::size_t i = 0; i < strings.size(); ++i) strings[i] = messageTexts[i];
        return strings;
    }();
    return table;
}

}  // namespace

const std::string& message(Failure failure) {
    // at() throws std::out_of_range for a number that names no case. Failure::busy is 3 and gives
    // the fourth text.
    return messages().at(static_cast<std::size_t>(failure));
}

std::optional<Failure> failureFromMessage(std::string_view text) {
    const auto& table = messages();
    // The first equal text wins, so two cases sharing a message would both decode to the earlier
    // one.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i] == text) return static_cast<Failure>(i);
    }
    return std::nullopt;
}

json::Value toJson(Failure failure) { return message(failure); }

Failure failureFromJson(const json::Value& value) {
    auto failure = failureFromMessage(json::string(value));
    if (!failure) throw json::DecodeError("unknown failure message");
    return *failure;
}

}  // namespace velmor
