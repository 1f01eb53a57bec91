/*
 * Decides on a proxy in two steps. ChooseProxy turns the job's settings or the client's variables
 * into a ProxyChoice, and ProxyInUse applies that choice to one host. A job's bypass list is first
 * rewritten in no_proxy form, so that Bypassed can match hosts the same way for both sources.
 * Nothing is kept between calls.
 */
#include "service/transfer/http/proxy_choice.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "service/transfer/http/ascii_case.h"

namespace {

// Runs of separators yield no empty parts: ";a; b" gives "a" and "b". Callers rely on that when
// they look at a part's last character. The parts point into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(separators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const size_t end = text.find_first_of(separators);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return parts;
}

// With "proxy:80 https=secure:81", https gets "secure:81" and http gets "proxy:80". The first
// unnamed entry is the fallback, but the loop must go on, since a named one may follow.
std::string ChooseProxyEntry(std::string_view url_scheme, std::string_view proxy_list) {
  std::string_view unnamed;
  for (std::string_view entry : Split(proxy_list, " \t;")) {
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (unnamed.empty()) unnamed = entry;
    } else if (entry.substr(0, equals) == url_scheme) {
      return std::string(entry.substr(equals + 1));
    }
  }
  return std::string(unnamed);
}

std::string BypassHosts(std::string_view bypass_list) {
  std::string hosts;
  const auto add = [&hosts](std::string_view host) {
    if (!hosts.empty()) hosts += ',';
    hosts += host;
  };
  for (std::string_view entry : Split(bypass_list, " \t;,")) {
    if (entry == "<local>") {
      add("localhost");
      add("127.0.0.1");
      add("::1");
    } else if (entry == "*") {
      add("*");
    } else if (entry.starts_with("*.")) {
      // A domain in the no_proxy list already covers every name under it.
      if (entry.find('*', 1) == std::string_view::npos) add(entry.substr(2));
    } else if (entry.find('*') == std::string_view::npos) {
      // An entry with a star elsewhere, such as "10.*", matches no branch and is dropped.
      add(entry);
    }
  }
  return hosts;
}

// An address in network byte order, 4 or 16 bytes; nullopt when `text` is not one.
std::optional<std::vector<unsigned char>> ParseAddress(const std::string& text, int family) {
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(family, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return std::vector<unsigned char>(bytes.begin(), bytes.begin() + (family == AF_INET ? 4 : 16));
}

// Whether `address` lies in `pattern`: an address, or an address and "/bits".
bool AddressMatches(const std::vector<unsigned char>& address, std::string_view pattern,
                    int family) {
  const size_t slash = pattern.find('/');
  const std::optional<std::vector<unsigned char>> network =
      ParseAddress(std::string(pattern.substr(0, slash)), family);
  // A host name or an address of the other family fails to parse here, so past this point both
  // addresses have the same length and the loop below stays in bounds.
  if (!network) return false;
  const unsigned whole = static_cast<unsigned>(address.size() * 8);
  unsigned bits = whole;
  if (slash != std::string_view::npos) {
    bits = static_cast<unsigned>(std::atoi(std::string(pattern.substr(slash + 1)).c_str()));
    // This also refuses a negative count, which became a huge number in the cast to unsigned.
    if (bits > whole) return false;
    if (bits == 0) bits = whole;  // as libcurl reads "/0"
  }
  for (unsigned bit = 0; bit < bits; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((address[bit / 8] & mask) != ((*network)[bit / 8] & mask)) return false;
  }
  return true;
}

bool Bypassed(std::string_view host, std::string_view no_proxy) {
  if (host.empty() || no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  int family = 0;
  std::optional<std::vector<unsigned char>> address;
  // Brackets mark an IPv6 literal, "[::1]"; the address is parsed without them, and a host that
  // does not parse is not bypassed.
  if (host.front() == '[') {
    const size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    host = host.substr(1, end - 1);
    family = AF_INET6;
    address = ParseAddress(std::string(host), family);
    if (!address) return false;
  } else if ((address = ParseAddress(std::string(host), AF_INET))) {
    family = AF_INET;
  } else if (host.back() == '.') {
    // The final dot of a full name is dropped here and from each token below, so "example.org."
    // and "example.org" match.
    host.remove_suffix(1);
  }
  for (std::string_view token : Split(no_proxy, " \t,")) {
    // An address is compared only as an address; the suffix test below would let "3.4" match
    // 1.2.3.4.
    if (address) {
      if (AddressMatches(*address, token, family)) return true;
      continue;
    }
    if (token.back() == '.') token.remove_suffix(1);
    if (!token.empty() && token.front() == '.') token.remove_prefix(1);
    if (token.size() == host.size() && EqualsIgnoringAsciiCase(token, host)) return true;
    if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
        EqualsIgnoringAsciiCase(token, host.substr(host.size() - token.size()))) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyChoice ChooseProxy(BG_JOB_PROXY_USAGE usage, std::string_view url_scheme,
                        std::string_view proxy_list, std::string_view bypass_list,
                        const ClientEnvironment& environment) {
  ProxyChoice choice;
  switch (usage) {
    case BG_JOB_PROXY_USAGE_NO_PROXY:
      choice.source = ProxyChoice::Source::kNone;
      return choice;
    case BG_JOB_PROXY_USAGE_OVERRIDE:
      choice.proxy = ChooseProxyEntry(url_scheme, proxy_list);
      // An override without a usable entry goes direct instead of falling back to the client's
      // variables.
      if (choice.proxy.empty()) {
        choice.source = ProxyChoice::Source::kNone;
        return choice;
      }
      choice.source = ProxyChoice::Source::kExplicit;
      choice.no_proxy = BypassHosts(bypass_list);
      return choice;
    // Both usages read the client's variables, and `source` keeps its default, kEnvironment, even
    // when no proxy is found.
    case BG_JOB_PROXY_USAGE_PRECONFIG:
    case BG_JOB_PROXY_USAGE_AUTODETECT:
      break;
  }
  choice.no_proxy = environment.Get("no_proxy");
  if (choice.no_proxy.empty()) choice.no_proxy = environment.Get("NO_PROXY");
  std::string name(url_scheme);
  name += "_proxy";
  choice.proxy = environment.Get(name);
  // HTTP_PROXY may be set by whoever sends a CGI program a "Proxy:" header, so libcurl never
  // reads it.
  if (choice.proxy.empty() && name != "http_proxy") {
    // "https_proxy" becomes "HTTPS_PROXY"; only ASCII letters change, whatever the locale.
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    choice.proxy = environment.Get(name);
  }
  if (choice.proxy.empty()) choice.proxy = environment.Get("all_proxy");
  if (choice.proxy.empty()) choice.proxy = environment.Get("ALL_PROXY");
  return choice;
}

std::string ProxyInUse(const ProxyChoice& choice, std::string_view host) {
  if (choice.source == ProxyChoice::Source::kNone) return {};
  // The result is also empty when the variables named no proxy.
  return Bypassed(host, choice.no_proxy) ? std::string() : choice.proxy;
}
