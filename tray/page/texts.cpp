// Stand-in until the page text table lands.
#include "tray/page/texts.hpp"

namespace wendrel::page {
namespace {

constexpr PageTextRecord kRecords[] = {
    {"tab.status",
     {"Status", "Status", "Estado", "Status", "Estado", "Статус", "Статус", "სტატუსი"}},
    {"tab.link",
     {"Link", "Registrierung", "Registro", "Registro", "Registo", "Регистрация", "Реєстрація",
      "რეგისტრაცია"}},
    {"tab.service",
     {"Service", "Dienst", "Servicio", "Serviço", "Serviço", "Служба", "Служба", "სერვისი"}},
};

}  // namespace

std::span<const PageTextRecord> page_text_table() {
  return kRecords;
}

std::string_view page_text(int language, std::string_view key) {
  if (language < 0 || language >= kLanguageCount) language = 0;
  for (const auto& record : kRecords) {
    if (record.key == key) return record.texts[static_cast<std::size_t>(language)];
  }
  return key;
}

std::string_view language_code(int language) {
  static constexpr std::array<std::string_view, kLanguageCount> kCodes = {
      "en", "de", "es", "pt-BR", "pt-PT", "ru", "uk", "ka"};
  if (language < 0 || language >= kLanguageCount) return "en";
  return kCodes[static_cast<std::size_t>(language)];
}

}  // namespace wendrel::page
