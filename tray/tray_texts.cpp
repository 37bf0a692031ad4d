/*
 * Holds the tray's translated texts as a table with one row per text and one column per language,
 * and returns an entry by row and column. Rows 0 to 4 are the state names in TrayState order and
 * later rows follow the TrayText indexes. Placeholders {0} and {1} are left for fill_args to
 * replace.
 */
#include "tray/tray_texts.hpp"

#include <array>

namespace wendrel::tray {
namespace {

using Row = std::array<std::string_view, kLanguageCount>;

// One row per text, one column per language.
constexpr std::array<Row, kTrayTextCount> kTexts = {{
    {"connected", "verbunden", "conectado", "conectado", "ligado", "подключено", "підключено",
     "დაკავშირებულია"},
    {"connecting", "verbindet", "conectando", "conectando", "a ligar", "подключение", "підключення",
     "დაკავშირება..."},
    {"offline", "offline", "sin conexión", "offline", "offline", "не в сети", "не в мережі",
     "გათიშულია"},
    {"not linked", "nicht registriert", "no registrado", "não registrado", "não registado",
     "не зарегистрировано", "не зареєстровано", "რეგისტრირებული არ არის"},
    {"revoked", "widerrufen", "revocado", "revogado", "revogado", "отозвано", "відкликано",
     "გაუქმებულია"},
    {"Status: {0}", "Status: {0}", "Estado: {0}", "Status: {0}", "Estado: {0}", "Состояние: {0}",
     "Стан: {0}", "სტატუსი: {0}"},
    {"Connected now: {0}", "Jetzt verbunden: {0}", "Conectados ahora: {0}", "Conectados agora: {0}",
     "Ligados agora: {0}", "Подключено сейчас: {0}", "Підключено зараз: {0}",
     "დაკავშირებულია ახლა: {0}"},
    {"—", "—", "—", "—", "—", "—", "—", "—"},
    {"Open Tarnwick portal", "Tarnwick-Portal öffnen", "Abrir el portal Tarnwick",
     "Abrir o portal Tarnwick", "Abrir o portal Tarnwick", "Открыть портал Tarnwick",
     "Відкрити портал Tarnwick", "Tarnwick პორტალის გახსნა"},
    {"Open log folder", "Protokollordner öffnen", "Abrir la carpeta de registros",
     "Abrir a pasta de logs", "Abrir a pasta de registos", "Открыть папку журналов",
     "Відкрити теку журналів", "ლოგების საქაღალდის გახსნა"},
    {"Quit tray", "Tray beenden", "Salir de la bandeja", "Sair da bandeja", "Sair da bandeja",
     "Выйти из трея", "Вийти з трею", "გასვლა"},
    {"{0} connected to {1}", "{0} hat sich mit {1} verbunden", "{0} se conectó a {1}",
     "{0} conectou-se a {1}", "{0} ligou-se a {1}", "{0} подключился к {1}",
     "{0} підключився до {1}", "{0} → {1}: დაკავშირებულია"},
    {"{0} disconnected from {1}", "{0} hat die Verbindung zu {1} getrennt",
     "{0} se desconectó de {1}", "{0} desconectou-se de {1}", "{0} desligou-se de {1}",
     "{0} отключился от {1}", "{0} відключився від {1}", "{0} → {1}: გათიშულია"},
}};

}  // namespace

// A language outside 0..7 falls back to column 0. The index is not clamped: at() throws
// std::out_of_range for an index outside 0..12, while the language column is read with [] after
// the clamp.
std::string_view tray_text(int language, int index) {
  if (language < 0 || language >= kLanguageCount) language = 0;
  return kTexts.at(static_cast<std::size_t>(index))[static_cast<std::size_t>(language)];
}

}  // namespace wendrel::tray
