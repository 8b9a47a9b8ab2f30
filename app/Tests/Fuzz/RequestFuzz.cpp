// libFuzzer entry: any bytes, whole and cut in two, must parse without harm,
// and a cut never changes a decided answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Murmelo/Listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = murmelo::Request::parse(bytes);
  const auto half = murmelo::Request::parse(bytes.substr(0, size / 2));
  if (half.kind != murmelo::Request::Parsed::more && half.kind != whole.kind) std::abort();
  if (half.kind == murmelo::Request::Parsed::some && !(half.request == whole.request)) std::abort();
  // Once the head is whole, the body length it announces is the same however much of the body follows.
  if (half.kind == murmelo::Request::Parsed::more && half.announced && whole.kind == murmelo::Request::Parsed::more &&
      half.announced != whole.announced)
    std::abort();
  if (whole.kind == murmelo::Request::Parsed::some) {
    (void)murmelo::Listener::message(200, whole.request.body);
    (void)murmelo::percentDecode(whole.request.path);
  }
  return 0;
}
