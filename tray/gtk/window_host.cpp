/*
 * Adapts the one page window to the event loop's window interface, keeping it in `slot_` from the
 * first opening until release. Most calls act on the slotted window and do nothing while the slot
 * is empty. Opening packs the proxy, folders, language and paint fallback into a window context
 * and hands it to `open_window` with the slot. The page's texts and the paint fallback come back
 * only as events posted through the proxy.
 */
#include "tray/gtk/window_host.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "tray/page/messages.hpp"
#include "tray/page/texts.hpp"
#include "tray/state_icon.hpp"
#include "tray/tray_texts.hpp"

namespace wendrel::tray {
namespace {

// The state icon as a picture the window can wear; none when it cannot be made.
GdkPixbuf* window_icon(TrayState state) {
  const IconPixels pixels = render_state_icon(state);
  GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
  // The rendered pixels are read as 8-bit RGB with alpha, kIconSize square, each row kIconSize * 4
  // bytes; the pixbuf keeps its own reference to the bytes, so dropping ours right after does not
  // free them.
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                              kIconSize, kIconSize * 4);
  g_bytes_unref(bytes);
  return icon;
}

}  // namespace

PageWindowHost::PageWindowHost(EventProxy proxy, std::filesystem::path state_dir, int language,
                               std::function<void()> close_requested)
    : proxy_(std::move(proxy)),
      state_dir_(std::move(state_dir)),
      language_(language),
      close_requested_(std::move(close_requested)) {}

PageWindowHost::~PageWindowHost() = default;

void PageWindowHost::open(TrayState state) {
  WindowContext context;
  EventProxy proxy = proxy_;
  // The callbacks capture a copy of the proxy, not the host, so they only post events; a refused
  // post is ignored.
  context.post_page_text = [proxy](SecretString text) {
    (void)proxy.post(PageTextEvent{std::move(text)});
  };
  context.post_paint_fallback = [proxy] { (void)proxy.post(PaintFallbackEvent{}); };
  context.close_requested = close_requested_;
  context.state_dir = state_dir_;
  context.language = language_;
  context.paint_fallback = paint_fallback_;
  // An icon is rendered only when no window exists yet; an existing window's icon changes through
  // set_state_icon instead.
  GdkPixbuf* icon = slot_ ? nullptr : window_icon(state);
  context.icon = icon;
  open_window(slot_, context);
  // Our reference is released once open_window returns.
  if (icon != nullptr) g_object_unref(icon);
}

void PageWindowHost::push_view() {
  tray::push_view(slot_, state_dir_, language_);
}

void PageWindowHost::send_to_page(const Json& message) {
  if (slot_) slot_->channel.send(message);
}

void PageWindowHost::bring_to_front() {
  // A window still waiting for its page's first paint shows itself then, in front.
  if (slot_ && slot_->shown) slot_->show_again();
}

void PageWindowHost::show_on_first_paint(std::string_view reason) {
  if (slot_) tray::show_on_first_paint(*slot_, reason);
}

void PageWindowHost::set_state_icon(TrayState state) {
  if (!slot_) return;
  GdkPixbuf* icon = window_icon(state);
  if (icon == nullptr) return;
  // The picture is handed over, then our reference is dropped.
  slot_->set_icon(icon);
  g_object_unref(icon);
}

void PageWindowHost::page_ready() {
  if (slot_) tray::page_ready(*slot_);
}

void PageWindowHost::hide() {
  if (slot_) slot_->hide();
}

Json PageWindowHost::confirm_modal(bool stop) {
  const int language = language_;
  // Page texts are looked up by key in the host's language, and the tray's quit label joins them;
  // `stop` is passed through unchanged.
  return page::confirm_modal(
      [language](std::string_view key) { return std::string(page::page_text(language, key)); },
      tray_text(language, kQuitTray), stop);
}

void PageWindowHost::release() {
  // After this `present()` is false and every slot-guarded call does nothing.
  slot_.reset();
}

}  // namespace wendrel::tray
