// The service's URL checks on any bytes: a remote name as a client gives it (UTF-8), the same
// bytes as a stored remote name (UTF-16, as the job store keeps it and the listing reads it
// back) and as a proxy setting. Whatever the text, what may be shown or stored never carries a
// user name or password, and it passes the same check again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "service/names/remote_url.h"
#include "service/text/wide_text.h"
#include "tests/fuzz/fuzz_require.h"

namespace {

bool HasLogin(const std::string& url, UrlHandle::Syntax syntax) {
  UrlHandle handle;
  if (FAILED(handle.Parse(url, syntax))) return false;
  return !handle.Get(UrlHandle::Part::kUser).empty() ||
         !handle.Get(UrlHandle::Part::kPassword).empty();
}

void CheckRemoteUrl(std::string_view url) {
  RemoteUrl parsed;
  std::string why;
  const HRESULT hr = ParseRemoteUrl(url, &parsed, &why);
  if (FAILED(hr)) {
    FUZZ_REQUIRE(!why.empty() || hr == E_OUTOFMEMORY);
    // The reason names parts of the URL (its scheme, its host) but never its password.
    UrlHandle handle;
    if (SUCCEEDED(handle.Parse(url))) {
      const std::string password = handle.Get(UrlHandle::Part::kPassword);
      const std::string named =
          handle.Get(UrlHandle::Part::kScheme) + " " + handle.Get(UrlHandle::Part::kHost);
      if (password.size() >= 4 && named.find(password) == std::string::npos) {
        FUZZ_REQUIRE(why.find(password) == std::string::npos);
      }
    }
    FUZZ_REQUIRE(parsed.scheme.empty() && parsed.shown.empty() && parsed.requested.empty());
    return;
  }
  FUZZ_REQUIRE(why.empty());
  FUZZ_REQUIRE(parsed.scheme == "http" || parsed.scheme == "https" || parsed.scheme == "file");
  if (parsed.scheme == "file") {
    FUZZ_REQUIRE(!parsed.path.empty() && parsed.path[0] == '/');
    FUZZ_REQUIRE(parsed.path.find('\0') == std::string::npos);
  } else {
    FUZZ_REQUIRE(!parsed.host.empty());
  }
  // What an engine asks for has the host in ASCII, so no library converts it by the locale.
  UrlHandle requested;
  FUZZ_REQUIRE(SUCCEEDED(requested.Parse(parsed.requested)));
  for (char c : requested.Get(UrlHandle::Part::kHost)) {
    FUZZ_REQUIRE((static_cast<unsigned char>(c) & 0x80) == 0);
  }
  FUZZ_REQUIRE(!HasLogin(parsed.shown, UrlHandle::Syntax::kStrict));

  // The shown form is what the store keeps: read back, it is taken again, and is its own
  // shown form.
  RemoteUrl again;
  FUZZ_REQUIRE(SUCCEEDED(ParseRemoteUrl(parsed.shown, &again)));
  FUZZ_REQUIRE(again.shown == parsed.shown);
  FUZZ_REQUIRE(again.scheme == parsed.scheme && again.host == parsed.host);
}

void CheckProxy(std::string_view proxy) {
  const std::string kept = ProxyWithoutLogin(proxy);
  FUZZ_REQUIRE(!HasLogin(kept, UrlHandle::Syntax::kSchemeOptional));
  FUZZ_REQUIRE(ProxyWithoutLogin(kept) == kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckRemoteUrl(bytes);
  std::u16string stored(size / 2, u'\0');
  std::memcpy(stored.data(), data, stored.size() * sizeof(char16_t));
  CheckRemoteUrl(Utf16ToUtf8(stored));
  CheckProxy(bytes);
  return 0;
}
