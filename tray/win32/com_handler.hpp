// A COM object for one WebView2 callback interface, whose Invoke calls a function.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

namespace wendrel::tray::win32 {

template <class Interface, const IID& kIid, class... Args>
class ComHandler final : public Interface {
 public:
  explicit ComHandler(std::function<HRESULT(Args...)> invoke) : invoke_(std::move(invoke)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return invoke_(args...); }

 private:
  ~ComHandler() = default;
  std::atomic<ULONG> references_{1};
  std::function<HRESULT(Args...)> invoke_;
};

// A new handler with one reference, which the caller hands on and releases.
template <class Interface, const IID& kIid, class... Args>
Interface* make_handler(std::type_identity_t<std::function<HRESULT(Args...)>> invoke) {
  return new ComHandler<Interface, kIid, Args...>(std::move(invoke));
}

}  // namespace wendrel::tray::win32
