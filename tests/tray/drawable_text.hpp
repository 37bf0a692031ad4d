// Which characters of a text no installed font can draw: the web view falls back from the page's
// fonts to any installed font that has a character (through fontconfig), so a character that no
// font has shows as an empty box.
#pragma once

#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

namespace wendrel::tray {

class InstalledFonts {
 public:
  InstalledFonts() : characters_(FcCharSetCreate()) {
    FcInit();
    FcPattern* any = FcPatternCreate();
    FcObjectSet* charset_only = FcObjectSetBuild(FC_CHARSET, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, any, charset_only);
    for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
      FcCharSet* font_characters = nullptr;
      if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &font_characters) == FcResultMatch) {
        FcCharSetMerge(characters_, font_characters, nullptr);
      }
    }
    if (fonts != nullptr) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(charset_only);
    FcPatternDestroy(any);
  }
  ~InstalledFonts() { FcCharSetDestroy(characters_); }
  InstalledFonts(const InstalledFonts&) = delete;
  InstalledFonts& operator=(const InstalledFonts&) = delete;

  // The characters of the UTF-8 `text` that no font draws, each once as "U+XXXX", then each
  // line they are in; empty when every one is drawn. White space and the invisible format
  // characters (joiners, direction marks and isolates, variation selectors) draw nothing and are
  // passed over.
  std::string missing(const std::string& text) const {
    std::set<gunichar> characters;
    std::set<std::string> lines;
    const char* end = text.data() + text.size();
    const char* line = text.data();
    for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
      const gunichar c = g_utf8_get_char(p);
      if (c == '\n') line = p + 1;
      if (g_unichar_isspace(c) || g_unichar_type(c) == G_UNICODE_CONTROL ||
          g_unichar_type(c) == G_UNICODE_FORMAT || (c >= 0xFE00 && c <= 0xFE0F)) {
        continue;
      }
      if (FcCharSetHasChar(characters_, c) == FcTrue) continue;
      characters.insert(c);
      lines.emplace(line, std::find(line, end, '\n'));
    }
    std::string found;
    for (const gunichar c : characters) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X ", static_cast<unsigned>(c));
      found += code;
    }
    for (const std::string& in : lines)
      found += "\n  in \"" + in + "\"";
    return found;
  }

 private:
  FcCharSet* characters_;
};

}  // namespace wendrel::tray
