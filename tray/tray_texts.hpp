// The tray's own texts (state names, menu items, toasts) in the eight languages.
#pragma once

#include <string>
#include <string_view>

#include "tray/page/texts.hpp"

namespace wendrel::tray {

using page::kLanguageCount;  // 0 en, 1 de, 2 es, 3 pt-BR, 4 pt-PT, 5 ru, 6 uk, 7 ka
inline constexpr int kTrayTextCount = 13;

// Indexes of the texts after the five state names.
enum TrayText : int {
  kStatusLine = 5,     // "Status: {0}"
  kConnectedLine = 6,  // "Connected now: {0}"
  kNoTunnel = 7,       // "—"
  kOpenPortal = 8,
  kOpenLogFolder = 9,
  kQuitTray = 10,
  kTunnelOpened = 11,  // "{0} connected to {1}"
  kTunnelClosed = 12,  // "{0} disconnected from {1}"
};

// The text `index` (0..12) in language `language` (0..7).
std::string_view tray_text(int language, int index);

using page::fill_args;

}  // namespace wendrel::tray
