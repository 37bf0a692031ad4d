// PNG decoding on Windows through the Windows Imaging Component, which every Windows carries.
#include "tray/png_codec.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <wincodec.h>
#include <wrl/client.h>

#include <string>

using Microsoft::WRL::ComPtr;

namespace wendrel::tray {
namespace {

// COM for the calling thread while it is needed, when the thread has not set it up itself.
class ComScope {
 public:
  // On a thread already initialised in the same mode CoInitializeEx returns S_FALSE, which
  // SUCCEEDED accepts, so each successful call is paired with CoUninitialize. A thread in another
  // apartment gets RPC_E_CHANGED_MODE and is left untouched.
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT result_;
};

// Failures carry the numeric HRESULT and are marked as invalid data.
Result<std::vector<std::uint8_t>> bad(const char* what, HRESULT result) {
  return fail(
      Error(std::string(what) + " (HRESULT " + std::to_string(static_cast<long>(result)) + ")",
            ErrorKind::InvalidData));
}

}  // namespace

// Each decoding step runs only if the previous one succeeded, and the first failing HRESULT is
// reported. Only the first frame is read, and it must be exactly `size` by `size` pixels.
Result<std::vector<std::uint8_t>> decode_png_rgba(std::span<const std::uint8_t> png, int size) {
  ComScope com;
  ComPtr<IWICImagingFactory> factory;
  HRESULT result =
      CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                       IID_IWICImagingFactory, reinterpret_cast<void**>(factory.GetAddressOf()));
  if (FAILED(result)) return bad("no imaging component to decode the icon image", result);
  ComPtr<IWICStream> stream;
  result = factory->CreateStream(&stream);
  if (SUCCEEDED(result)) {
    result =
        stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()));
  }
  ComPtr<IWICBitmapDecoder> decoder;
  if (SUCCEEDED(result)) {
    result = factory->CreateDecoderFromStream(stream.Get(), &GUID_ContainerFormatPng,
                                              WICDecodeMetadataCacheOnDemand, &decoder);
  }
  ComPtr<IWICBitmapFrameDecode> frame;
  if (SUCCEEDED(result)) result = decoder->GetFrame(0, &frame);
  if (FAILED(result)) return bad("icon image is no PNG", result);
  UINT width = 0;
  UINT height = 0;
  frame->GetSize(&width, &height);
  if (width != static_cast<UINT>(size) || height != static_cast<UINT>(size)) {
    return fail(Error("icon image has the wrong size", ErrorKind::InvalidData));
  }
  ComPtr<IWICFormatConverter> converter;
  result = factory->CreateFormatConverter(&converter);
  if (SUCCEEDED(result)) {
    // Converts to 32-bit RGBA, whatever the PNG's own pixel format is.
    result =
        converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone,
                              nullptr, 0.0, WICBitmapPaletteTypeCustom);
  }
  // Four bytes per pixel, with rows of size*4 bytes and no padding, so a 32-pixel icon gives 4096
  // bytes.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
  if (SUCCEEDED(result)) {
    result = converter->CopyPixels(nullptr, static_cast<UINT>(size) * 4,
                                   static_cast<UINT>(pixels.size()), pixels.data());
  }
  if (FAILED(result)) return bad("cannot decode the icon image", result);
  return pixels;
}

}  // namespace wendrel::tray
